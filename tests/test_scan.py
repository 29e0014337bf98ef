"""Nothing refers to the 20 blocks while the program waits: a scan of the
waiting process, as a conservative leak scanner makes it, finds none of the
printed addresses outside the blocks themselves."""

import glob
import os
import subprocess
import unittest

import blockleak_test as bt
import process_memory as pm
from blockleak_test import options


def scan_waiting(env=None):
    """Runs the program with input that stays open, reads its memory once the
    prompt is out, then ends the wait. Returns the snapshot and the rows."""
    process = subprocess.Popen(bt.command(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env)
    try:
        # The prompt is out straight away; the lines stay buffered till exit.
        prompt = bt.read_bounded(process.stdout, len(bt.POSIX_PROMPT))
        if prompt != bt.POSIX_PROMPT:
            raise AssertionError(f"no prompt: {prompt!r}")
        try:
            snapshot = pm.snapshot(process.pid, pm.elf_word_size(options.exe))
        except pm.NotPermitted as error:
            bt.skip(f"the waiting process cannot be read here ({error}; see kernel.yama.ptrace_scope)")
        process.stdin.close()
        result = subprocess.CompletedProcess(process.args, process.wait(bt.TIMEOUT),
                                             prompt + bt.read_bounded(process.stdout),
                                             bt.read_bounded(process.stderr))
    finally:
        if process.poll() is None:
            process.kill()
            process.wait(bt.TIMEOUT)
        for stream in (process.stdin, process.stdout, process.stderr):
            stream.close()
    return snapshot, result


def tcmalloc_library(word_size):
    """tcmalloc (with its heap checker) for the program's word size, or None."""
    for path in glob.glob("/usr/lib/*/libtcmalloc.so.4") + glob.glob("/usr/lib*/libtcmalloc.so.4"):
        if pm.elf_word_size(path) == word_size:
            return path
    return None


class ConservativeScan(unittest.TestCase):
    def setUp(self):
        self.word_size = pm.elf_word_size(options.exe)

    def scan(self, env=None):
        snapshot, result = scan_waiting(env)
        bt.check_good_run(self, result)
        _, rows = bt.split_after_prompt(result.stdout)
        return snapshot, bt.printed_blocks(rows)

    def check_registers(self, snapshot, blocks):
        holding = {name: hex(value) for name, value in snapshot.registers.items() if value in blocks}
        self.assertEqual(holding, {}, "registers hold block addresses")

    def copies(self, snapshot, blocks, mappings):
        """Where, in `mappings` of the snapshot, the blocks' addresses lie,
        outside the blocks themselves."""
        found = []
        for mapping in mappings:
            data = snapshot.memory.get(mapping.start)
            if data is None:
                continue
            for offset in pm.find_words(data, blocks, self.word_size):
                address = mapping.start + offset
                if not any(block <= address < block + size for block, size in blocks.items()):
                    found.append(f"{address:#x} in {mapping.path or 'anonymous'} "
                                 f"holds {pm.words(data[offset:offset + self.word_size], self.word_size)[0]:#x}")
        return found

    def test_nothing_in_the_process_refers_to_the_blocks(self):
        # With the C library's allocator the whole process is the program's
        # own: stack, registers, data and bss, the heap around the blocks.
        snapshot, blocks = self.scan()
        self.check_registers(snapshot, blocks)
        self.assertEqual(self.copies(snapshot, blocks, snapshot.mappings), [])

    def test_nothing_of_the_program_refers_to_the_blocks_under_tcmalloc(self):
        library = tcmalloc_library(self.word_size)
        if library is None:
            self.skipTest(f"no {8 * self.word_size}-bit libtcmalloc (google-perftools) is installed")
        snapshot, blocks = self.scan(dict(os.environ, LD_PRELOAD=library))
        self.check_registers(snapshot, blocks)
        # The allocator's own bookkeeping points at its blocks by right; the
        # program's places are its stack and its own data and bss.
        exe = os.path.realpath(options.exe)
        own = [m for m in snapshot.mappings if m.path in (exe, "[stack]")]
        self.assertIn("[stack]", [m.path for m in own])
        self.assertEqual(self.copies(snapshot, blocks, own), [])


if __name__ == "__main__":
    bt.main()
