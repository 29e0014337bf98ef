"""What a scan of the waiting program checks, as a conservative leak
scanner would scan it, for the scan's tests under any allocator."""

import subprocess

import process_memory as pm
import program
import suite


def scan_waiting(env=None, **popen):
    """Runs the program with input that stays open, reads its memory once the
    prompt is out, then ends the wait. Returns the snapshot and the rows;
    `popen` goes to Popen."""
    # The prompt is out straight away; the lines stay buffered till exit.
    with program.waiting_on_pipes(env=env, **popen) as process:
        try:
            snapshot = pm.snapshot(process.pid, program.address_size())
        except pm.NotPermitted as error:
            suite.skip(f"the waiting process cannot be read here ({error}; see kernel.yama.ptrace_scope)")
        process.stdin.close()
        result = subprocess.CompletedProcess(process.args, process.wait(program.TIMEOUT),
                                             program.POSIX_PROMPT + program.read_bounded(process.stdout),
                                             program.read_bounded(process.stderr))
    return snapshot, result


class ScanChecks:
    """What a scan of the waiting program checks, for any allocator."""

    def setUp(self):
        self.word_size = program.address_size()

    def scan(self, env=None, **popen):
        """The snapshot of the waiting program, the blocks it printed and the
        records it printed (and freed)."""
        snapshot, result = scan_waiting(env, **popen)
        program.check_good_run(self, result)
        _, rows = program.split_after_prompt(result.stdout)
        return snapshot, program.printed_blocks(rows), {row[0] for row in rows}

    def check_registers(self, snapshot, blocks):
        holding = {name: hex(value) for name, value in snapshot.registers.items() if value in blocks}
        self.assertEqual(holding, {}, "registers hold block addresses")

    def words_at(self, snapshot, address, count):
        """The `count` words at `address` in the snapshot."""
        for mapping in snapshot.mappings:
            data = snapshot.memory.get(mapping.start)
            if data is not None and mapping.start <= address < mapping.end:
                offset = address - mapping.start
                return pm.words(data[offset:offset + count * self.word_size], self.word_size)
        raise AssertionError(f"{address:#x} lies in no readable mapping")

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
