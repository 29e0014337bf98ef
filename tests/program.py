"""Running the program under test (natively, or through an emulator such as
Wine) and reading its ten lines; the known answer a detector must give; the
source lines the documentation quotes. Every wait here is bounded, so that
a hang fails the test."""

import contextlib
import fcntl
import os
import re
import resource
import select
import subprocess
import sys
import termios
import time

import suite
from suite import options
from verdict import ITERATIONS, LARGE, SMALL, printed_blocks

TIMEOUT = 60  # seconds; generous for a first Wine start, never reached by a passing run


def step_timeout():
    """The bound on one step of a case on a terminal: what a first Wine start
    needs under an emulator, a few seconds natively, where a step that takes
    longer has failed, so that a failing case fails fast."""
    return TIMEOUT if options.emulator else 10


POSIX_PROMPT = b"Press any key to continue . . . "

# The known answer, from the judge's own: each of the ten iterations leaks
# one block of each size.
SIZES = (SMALL, LARGE)
# (bytes, blocks) that each of the two allocation lines leaks, and in all.
LEAKS = [(ITERATIONS * size, ITERATIONS) for size in SIZES]
TOTAL_BYTES, TOTAL_BLOCKS = (sum(column) for column in zip(*LEAKS))
TOTAL = (TOTAL_BYTES, TOTAL_BLOCKS)

_ADDRESS = {
    # glibc's %p: 0x and lower-case hex digits, no more than the program's
    # addresses have (see address_size), a null address as (nil)
    "posix": rb"0x[0-9a-f]{1,%d}|\(nil\)",
    # the Windows C runtime's %p: eight upper-case digits, no prefix;
    # sixteen in the 64-bit exe
    "windows": rb"[0-9A-F]{8}",
    "windows-x64": rb"[0-9A-F]{16}",
}
_NEWLINE = {"posix": b"\n", "windows": b"\r\n", "windows-x64": b"\r\n"}


def elf_address_size(path):
    """The width in bytes of the addresses (4 or 8) of the ELF file `path`,
    from its header's class; None for any other file."""
    with open(path, "rb") as elf:
        ident = elf.read(5)
    return 4 * ident[4] if ident[:4] == b"\x7fELF" and ident[4] in (1, 2) else None


def address_size():
    """The width in bytes of the program's addresses (4 or 8); a POSIX build
    is an ELF file."""
    size = elf_address_size(options.exe)
    if size is None:
        raise AssertionError(f"{options.exe} is not a 32- or 64-bit ELF file")
    return size


def has_debug_info():
    """Whether the build type keeps debug information, so that detectors can
    name file and line and not only the function."""
    return options.build_type.lower() in ("debug", "relwithdebinfo")


def command(args=()):
    return _emulator() + [options.exe] + list(args)


def _emulator():
    return options.emulator.split(";") if options.emulator else []


def windows_path(path):
    """`path` as the Windows exe sees it: under Wine the Unix root is drive Z:."""
    if not options.emulator:
        return path
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def comspec_command(comspec):
    """The Windows exe started with COMSPEC unset (None) or set to `comspec`
    in its Windows environment, where Wine would otherwise set it."""
    how = ["unset"] if comspec is None else ["set", comspec]
    return _emulator() + [options.comspec_helper] + how + [windows_path(options.exe)]


def helper_command(helper, args):
    """A Windows test helper, itself run by the emulator, with `args`."""
    return _emulator() + [helper] + list(args)


def base_environment():
    """The smallest environment the program can be started in: nothing for a
    native run, what Wine itself needs under an emulator (TMPDIR holds the
    directory of the prefix's running server)."""
    if not options.emulator:
        return {}
    keep = ("PATH", "HOME", "WINEPREFIX", "WINEDEBUG", "WINEARCH", "WINEDLLOVERRIDES", "TMPDIR",
            "DISPLAY", "LANG")
    return {name: os.environ[name] for name in keep if name in os.environ}


def user_environment():
    """The environment as a user has it: without the suite's PYTHONPATH into
    tools/, so that installed commands find the modules they import by
    themselves."""
    return {name: value for name, value in os.environ.items() if name != "PYTHONPATH"}


def run(args=(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, env=None,
        preexec_fn=None, timeout=TIMEOUT, whole_command=None):
    if env is None:
        env = dict(os.environ)
    return subprocess.run(whole_command or command(args), stdin=stdin, stdout=stdout,
                          stderr=subprocess.PIPE, env=env,
                          preexec_fn=preexec_fn, timeout=timeout, check=False)


def preload(*libraries, cwd=None):
    """LD_PRELOAD's value for `libraries`, for a program started in `cwd`
    (this process's directory unless given). The dynamic loader splits the
    list at spaces and colons, so a library given by its path is named
    from there (./ or ../, which the loader also takes) and the tree's own
    directories, whatever they hold, never appear in it; a bare name
    (libc_malloc_debug.so.0) the loader looks up itself. Skips the test
    where a path holds a space or colon even so."""
    named = []
    for library in libraries:
        if os.sep in library:
            library = os.path.relpath(library, cwd)
            library = library if library.startswith("..") else os.path.join(".", library)
        if re.search(r"[\s:]", library):
            suite.skip(f"the dynamic loader cannot preload {library}: LD_PRELOAD is split at spaces and colons")
        named.append(library)
    return " ".join(named)


def newline():
    return _NEWLINE[options.platform]


def line_pattern(newline_bytes=None):
    """One line of three addresses, ended by the platform's newline or by
    `newline_bytes`."""
    address = _ADDRESS[options.platform]
    if options.platform == "posix":
        address %= 2 * address_size()
    return re.compile(b"(" + address + b") (" + address + b") (" + address + b")"
                      + re.escape(newline_bytes or newline()))


def parse_address(text):
    if text == b"(nil)":
        return 0
    return int(text, 16)


def parse_lines(data):
    """Reads lines of three addresses that make up all of `data`; raises
    AssertionError naming the first byte that is not part of such a line."""
    pattern = line_pattern()
    rows, position = [], 0
    while position < len(data):
        match = pattern.match(data, position)
        if match is None:
            raise AssertionError(f"not a line of three addresses at byte {position}: "
                                 f"{data[position:position + 60]!r}")
        rows.append(tuple(parse_address(match.group(i)) for i in (1, 2, 3)))
        position = match.end()
    return rows


def split_after_prompt(data):
    """For output to a file or pipe: the wait's prompt first, then the ten lines,
    written at exit. Returns (what came before the lines, the lines)."""
    match = re.search(b"(?:" + line_pattern().pattern + b")+$", data)
    if match is None:
        return data, []
    return data[:match.start()], parse_lines(data[match.start():])


def check_good_run(test, result, stdout=None):
    """A run that went well, with output to a file or pipe: status 0, nothing
    on standard error, the wait's prompt and then, written at exit, exactly
    ten lines of three addresses. Returns what came before the lines."""
    test.assertEqual(result.returncode, 0, result.stderr)
    test.assertEqual(result.stderr, b"")
    stdout = result.stdout if stdout is None else stdout
    before, rows = split_after_prompt(stdout)
    check_addresses(test, rows)
    if options.platform == "posix":
        test.assertEqual(before, POSIX_PROMPT + b"\n")
    else:
        # The pause command's own prompt, whatever its wording, precedes
        # the lines: they stay in the buffer until exit.
        test.assertNotEqual(before.strip(), b"", stdout)
    return before


def check_addresses(test, rows):
    """The address properties every successful run has."""
    test.assertEqual(len(rows), ITERATIONS, rows)
    for row in rows:
        test.assertEqual(len(set(row)), 3, f"addresses on one line are not distinct: {row}")
        test.assertNotIn(0, row)
    blocks = [address for row in rows for address in row[1:]]
    test.assertEqual(len(set(blocks)), TOTAL_BLOCKS, "a block address repeats across lines")


def source_line(path, pattern):
    """The 1-based number of the one line of `path` that matches `pattern`."""
    with open(path, encoding="utf-8") as source:
        found = [number for number, text in enumerate(source, 1) if re.search(pattern, text)]
    if len(found) != 1:
        raise AssertionError(f"{pattern!r} matches lines {found} of {path}")
    return found[0]


def allocation_lines():
    """Where run_iteration allocates its 200-byte and its 5000-byte block.
    The documentation quotes these lines, and main's call, as the detectors
    print them; a number there that the source no longer has, or one quoted
    for the other block's size, fails here."""
    source = os.path.join(options.source_dir, "src")
    path = os.path.join(source, "run_iteration.cpp")
    for name, size in (("small_size", SIZES[0]), ("large_size", SIZES[1])):
        source_line(path, rf"^constexpr std::size_t {name} = {size};$")
    lines = (source_line(path, r"small_block\s*=.*malloc\(small_size\)"),
             source_line(path, r"large_block\s*=.*malloc\(large_size\)"))
    call = source_line(os.path.join(source, "main.cpp"), r"^\s*run_iteration\(\);")
    _check_documented_lines({"run_iteration.cpp": set(lines), "main.cpp": {call}},
                            {"run_iteration.cpp": {line + 1 for line in lines}})
    _check_documented_sizes(lines)
    return lines


# A line of mtrace's "Memory not freed" list: mtrace names the line of each
# allocation's return address, in an optimised build the line after it.
_MTRACE_LINE = re.compile(r"^0x[0-9a-f]+\s+0x[0-9a-f]+\s+at ")
# How the samples in docs/ write each block's size, or its ten blocks' bytes.
_SIZE_WORDS = (re.compile(r"(?<![\w.,])(?:200|2,000|2000|2\.00K|0xc8)B?(?![\w,]|\.\d)"),
               re.compile(r"(?<![\w.,])(?:5000|50,000|50000|50\.00K|0x1388)B?(?![\w,]|\.\d)"))
_QUOTE = re.compile(r"\brun_iteration\.cpp:(\d+)")


def _pages():
    docs = os.path.join(options.source_dir, "docs")
    pages = [os.path.join(options.source_dir, "README.md")]
    return pages + [os.path.join(docs, name) for name in sorted(os.listdir(docs)) if name.endswith(".md")]


def _check_documented_lines(lines_of, returns_of):
    """Every `FILE:LINE` of the program's sources in README.md and docs/
    names one of `lines_of[FILE]`, or, in a line of mtrace's list, one of
    `returns_of[FILE]`."""
    quoted = re.compile(r"\b(%s):(\d+)" % "|".join(re.escape(name) for name in lines_of))
    for page in _pages():
        with open(page, encoding="utf-8") as text:
            for number, line in enumerate(text, 1):
                for name, documented in quoted.findall(line):
                    allowed = set(lines_of[name])
                    if _MTRACE_LINE.match(line):
                        allowed |= returns_of.get(name, set())
                    if int(documented) not in allowed:
                        raise AssertionError(
                            f"{os.path.relpath(page, options.source_dir)}:{number} quotes {name}:{documented}, "
                            f"but the source has those lines at {sorted(lines_of[name])}")


def _size_named(line):
    """0 or 1 where `line` names the 200-byte or the 5000-byte blocks
    alone, else None."""
    named = [index for index, words in enumerate(_SIZE_WORDS) if words.search(line)]
    return named[0] if len(named) == 1 else None


def _check_documented_sizes(lines):
    """The README's known answer, and each sample in docs/ that quotes an
    allocation line under a record of one size, pair each size with its
    own line (in mtrace's list, the line after it)."""
    with open(os.path.join(options.source_dir, "README.md"), encoding="utf-8") as readme:
        text = " ".join(readme.read().split())
    for size, line in zip(SIZES, lines):
        found = re.search(rf"10 × {size} bytes [^`]*`src/run_iteration\.cpp:(\d+)`", text)
        if found is None or int(found.group(1)) != line:
            raise AssertionError(f"README.md's known answer does not give the {size}-byte blocks "
                                 f"at src/run_iteration.cpp:{line}")
    for page in _pages():
        with open(page, encoding="utf-8") as file:
            text = file.read().splitlines()
        in_sample = False
        for number, line in enumerate(text, 1):
            if line.lstrip().startswith("```"):
                in_sample = not in_sample
                continue
            quotes = _QUOTE.findall(line)
            if not in_sample or not quotes:
                continue
            size = _size_named(line)
            # A catalogue row's grep lines stand each alone.
            for earlier in [] if line.startswith("# ") else reversed(text[max(0, number - 4):number - 1]):
                if size is not None or earlier.lstrip().startswith("```"):
                    break
                size = _size_named(earlier)
            if size is None:
                continue
            wanted = lines[size] + (1 if _MTRACE_LINE.match(line) else 0)
            for quoted in quotes:
                if int(quoted) != wanted:
                    raise AssertionError(
                        f"{os.path.relpath(page, options.source_dir)}:{number} quotes run_iteration.cpp:{quoted} "
                        f"for the {SIZES[size]}-byte blocks, which the source allocates at line {lines[size]}"
                        + (" (mtrace names the line after)" if _MTRACE_LINE.match(line) else ""))


def check_finished(test, result):
    """The program ran to its end, under a tool, as it does without one:
    status 0 and its ten lines after the prompt. Returns the lines."""
    test.assertEqual(result.returncode, 0, result.stderr)
    _, rows = split_after_prompt(result.stdout)
    check_addresses(test, rows)
    return rows


# The system calls the tests wait for, by number, for each machine and
# word size a program may be built for (the ELF header's e_machine and
# class); a call in progress is the first field of /proc/PID/syscall.
_SYSTEM_CALLS = {
    (62, 2): {0: "read", 1: "write", 7: "poll", 271: "ppoll"},        # x86-64
    (3, 1): {3: "read", 4: "write", 168: "poll", 309: "ppoll"},       # i386
    (183, 2): {63: "read", 64: "write", 73: "ppoll"},                 # AArch64
}


def with_descriptors_open(whole_command, highest):
    """`whole_command` started with descriptors 3 to `highest` open, as a
    parent that leaves many open gives them: the program's own then come
    above them. Skips the test where the hard limit has no room."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard != resource.RLIM_INFINITY and hard <= highest + 8:
        suite.skip(f"the descriptor limit ({hard}) leaves no room above {highest}")
    script = ("import os, resource, sys\n"
              "highest = int(sys.argv[1])\n"
              "resource.setrlimit(resource.RLIMIT_NOFILE, (highest + 64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))\n"
              "for descriptor in range(3, highest + 1):\n"
              "    os.dup2(2, descriptor, inheritable=True)\n"
              "os.execvp(sys.argv[2], sys.argv[2:])\n")
    return [sys.executable, "-S", "-c", script, str(highest)] + list(whole_command)


def system_call(pid):
    """The system call process `pid` is blocked in ("ppoll", "read",
    "write"; the number where the table has no name), "running", or "" once
    it has ended."""
    try:
        with open(f"/proc/{pid}/exe", "rb") as exe:
            header = exe.read(20)
        with open(f"/proc/{pid}/syscall", encoding="ascii") as syscall:
            fields = syscall.read().split()
    except (FileNotFoundError, ProcessLookupError):
        return ""
    if process_state(pid) in (None, "Z"):
        return ""
    if not fields or not fields[0].isdigit():
        return "running"
    machine = (int.from_bytes(header[18:20], "little"), header[4])
    return _SYSTEM_CALLS.get(machine, {}).get(int(fields[0]), fields[0])


def process_state(pid):
    """The one-letter state of a process (T for stopped, Z for ended and
    not yet waited for), or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):  # gone before or while it was read
        return None


def catches(pid, signal_number):
    """Whether process `pid` has a handler for `signal_number`."""
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        caught = next(line for line in status if line.startswith("SigCgt:"))
    return int(caught.split()[1], 16) >> (signal_number - 1) & 1 == 1


def unread_bytes(descriptor):
    """How many bytes wait to be read from the pipe or terminal `descriptor`."""
    unread = bytearray(4)
    fcntl.ioctl(descriptor, termios.FIONREAD, unread)
    return int.from_bytes(unread, sys.byteorder)


def wait_until(predicate, what, timeout=None, gone=lambda: False, state=lambda: ""):
    """Waits until `predicate()` holds, for `timeout` (a step's) at most;
    fails the test naming `what`, at once once `gone()` holds, with
    `state()` said too."""
    deadline = time.monotonic() + (timeout or step_timeout())
    while not predicate():
        if time.monotonic() > deadline or gone():
            raise AssertionError(f"{what} did not happen; {state()}")
        time.sleep(0.01)


def read_bounded(stream, size=None, timeout=TIMEOUT):
    """Reads `size` bytes from a pipe, or everything up to its end when size
    is None; fails the test if that takes longer than the timeout."""
    deadline = time.monotonic() + timeout
    data = b""
    while size is None or len(data) < size:
        remaining = deadline - time.monotonic()
        ready, _, _ = select.select([stream], [], [], max(remaining, 0))
        if not ready:
            raise AssertionError(f"pipe still open after {timeout} s; read {data!r}")
        chunk = os.read(stream.fileno(), 4096 if size is None else size - len(data))
        if not chunk:
            break
        data += chunk
    return data


@contextlib.contextmanager
def waiting_on_pipes(whole_command=None, **popen):
    """The program (or `whole_command`, a detector that runs it) started
    with pipes for its standard input, output and error, once its prompt is
    out: it waits, with its lines still in its buffer. Yields the process;
    `popen` goes to Popen. On the way out the process is killed if it still
    runs, waited for, and the pipes are closed."""
    process = subprocess.Popen(whole_command or command(), stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, **popen)
    try:
        prompt = read_bounded(process.stdout, len(POSIX_PROMPT))
        if prompt != POSIX_PROMPT:
            raise AssertionError(f"no prompt: {prompt!r}")
        yield process
    finally:
        if process.poll() is None:
            process.kill()
        process.wait(TIMEOUT)
        for stream in (process.stdin, process.stdout, process.stderr):
            stream.close()
