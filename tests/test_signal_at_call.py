"""The windows of a few instructions in the wait on a terminal, each hit
every time: signal_at_call (a preloaded library) sends a chosen signal at
a chosen call of the program's, found by the order of its calls in a run
without the signal."""

import contextlib
import os
import re
import shutil
import signal
import tempfile
import termios
import unittest

import at_a_call
import program
import suite
import terminals


def prompt_then_cbreak(terminal):
    terminal.read_until(re.compile(re.escape(program.POSIX_PROMPT)))
    terminal.wait_until(lambda: terminals.in_cbreak_mode(terminal.mode()), "cbreak mode")


def asleep(terminal):
    """Until the program sleeps waiting for its key: a signal sent then
    comes at the same call in every run."""
    terminal.wait_until(lambda: program.system_call(terminal.pid) == "ppoll", "the program asleep")


def key(terminal):
    """A key, once the prompt shows."""
    prompt_then_cbreak(terminal)
    terminal.send(b"k")


def nothing(terminal):
    """No part of the user's: the signal comes before the prompt shows."""


def stop_then_key(terminal):
    """SIGTSTP, and once stopped SIGCONT, then a key."""
    prompt_then_cbreak(terminal)
    asleep(terminal)
    terminal.signal(signal.SIGTSTP)
    if terminal.next_stop() == signal.SIGTSTP:
        terminal.signal(signal.SIGCONT)
    terminal.wait_until(lambda: terminals.in_cbreak_mode(terminal.mode()), "cbreak mode again")
    terminal.send(b"k")


def stop_cancelled_then_key(terminal):
    """SIGTSTP, cancelled by the SIGCONT the library sends before it acts:
    no stop, and the key ends the wait. A stop past that SIGCONT would last
    for ever."""
    prompt_then_cbreak(terminal)
    asleep(terminal)
    terminal.signal(signal.SIGTSTP)
    terminal.send(b"k")


def key_stops_then_continue(terminal):
    """A key, with the library's SIGTSTP: stopped with the terminal as
    found, then SIGCONT; the key, not read yet, ends the wait."""
    prompt_then_cbreak(terminal)
    terminal.send(b"k")
    if terminal.next_stop() != signal.SIGTSTP or terminal.mode() != terminal.original_mode:
        raise AssertionError("not stopped by SIGTSTP with the terminal as found")
    terminal.signal(signal.SIGCONT)


def calls_of(events, name, detail=None):
    found = [number for number, event, what in events if event == name and (detail is None or what == detail)]
    if not found:
        raise AssertionError(f"no call {name} {detail or ''} in {events}")
    return found


def first(name, detail=None):
    return lambda events: calls_of(events, name, detail)[0]


def last(name, detail=None):
    return lambda events: calls_of(events, name, detail)[-1]


def mask_opening_for_the_read(events):
    read = calls_of(events, "read")[0]
    return [number for number, name, what in events if name == "sigprocmask" and what.startswith("open")
            and number < read][-1]


def sleep_after_the_prompt(events):
    prompt = calls_of(events, "write", "1 32")[0]
    return [number for number in calls_of(events, "ppoll") if number > prompt][0]


def mask_held_after_the_read(events):
    read = calls_of(events, "read")[0]
    return [number for number, name, what in events if name == "sigprocmask" and what.startswith("held")
            and number > read][0]


def asleep_with_signals_caught(process):
    program.wait_until(lambda: program.catches(process.pid, signal.SIGTERM)
                       and program.system_call(process.pid) == "ppoll", "the program asleep with the signals caught")


def byte_once_asleep(process):
    """A byte for the program on a pipe, once it sleeps with the signals
    caught, rather than finding one there at once."""
    asleep_with_signals_caught(process)
    process.stdin.write(b"x")


def resume_output(pid):
    """Resumes the output that the library suspended on the terminal of
    process `pid` (tcflow's, which Ctrl-Q does not undo)."""
    slave = os.open(f"/proc/{pid}/fd/0", os.O_RDWR | os.O_NOCTTY)
    try:
        termios.tcflow(slave, termios.TCOON)
    finally:
        os.close(slave)


def handler_calls(log, signal_number):
    """How often the preloaded handler for `signal_number` has run."""
    return at_a_call.logged(log, "handler", str(int(signal_number)))


def expected_mask(events, signal_number, how):
    """The mask a handler set as `how` (BLOCKLEAK_HANDLER's words) runs
    with, the program started with the mask `events` log: that, its own,
    and the signal itself but with SA_NODEFER."""
    start = next(what for _, name, what in events if name == "start-mask")
    mask = set() if start == "none" else {int(number) for number in start.split(",")}
    words = how.split()
    if "mask" in words:
        mask |= {int(signal.SIGQUIT), int(signal.SIGUSR2)}
    if "nodefer" not in words:
        mask.add(int(signal_number))
    return ",".join(str(number) for number in sorted(mask)) or "none"


# (window, the user's part in the run that finds the call, which call, the
# signal, when, the user's part with the signal, the status, the input left
# for the next reader). "before" sends the signal as the call begins,
# "after" as it returns, "stall" as it begins, the call then waiting, as a
# write to a stopped terminal does, until a handler has run.
WINDOWS = [
    ("as the mask opens for the read", key, mask_opening_for_the_read,
     signal.SIGTERM, "after", key, -signal.SIGTERM, b"k"),
    ("between the look at what was caught and the read", key, first("read"),
     signal.SIGTERM, "before", key, -signal.SIGTERM, b""),
    ("as the mask is held again after the read", key, mask_held_after_the_read,
     signal.SIGTERM, "before", key, -signal.SIGTERM, b""),
    ("while the change to cbreak mode waits for output to drain", key, first("tcsetattr", "flush"),
     signal.SIGTERM, "stall", nothing, -signal.SIGTERM, b""),
    ("while the prompt waits to be written", key, first("write", "1 32"),
     signal.SIGTERM, "stall", nothing, -signal.SIGTERM, b""),
    ("just before the sleep after the prompt", key, sleep_after_the_prompt,
     signal.SIGTERM, "before", nothing, -signal.SIGTERM, b""),
    ("inside the final write", key, last("write", "1 1"),
     signal.SIGTERM, "stall", key, -signal.SIGTERM, b""),
    ("SIGHUP inside the final write", key, last("write", "1 1"),
     signal.SIGHUP, "stall", key, -signal.SIGHUP, b""),
    ("as the mask goes back at the end", key, last("sigprocmask"),
     signal.SIGTERM, "before", key, -signal.SIGTERM, b""),
    ("SIGCONT as the terminal is restored for the stop", stop_then_key, first("tcsetattr", "now"),
     signal.SIGCONT, "before", stop_cancelled_then_key, 0, b""),
    ("SIGCONT just before the stop is let act", stop_then_key, first("sigprocmask", "held stops-in"),
     signal.SIGCONT, "before", stop_cancelled_then_key, 0, b""),
    ("SIGTSTP as the mask opens for the read", key, mask_opening_for_the_read,
     signal.SIGTSTP, "after", key_stops_then_continue, 0, b""),
]


class SignalAtACall(unittest.TestCase):
    def setUp(self):
        at_a_call.command()  # skips where the library is not built
        self.logs = tempfile.mkdtemp(prefix="blockleak-calls-")
        self.addCleanup(shutil.rmtree, self.logs)

    def calls(self, drive):
        """The program's calls in a run of `drive` without the signal:
        (number, name, detail) each."""
        log = os.path.join(self.logs, f"{drive.__name__}.log")
        if not os.path.exists(log):
            with terminals.Terminal(whole_command=at_a_call.command(f"BLOCKLEAK_SIGNAL_LOG={log}")) as terminal:
                drive(terminal)
                self.assertEqual(terminal.wait(), 0)
        return at_a_call.calls_logged(log)

    def test_signal_in_each_window(self):
        for window, finding, which, signal_number, when, drive, status, left in WINDOWS:
            with self.subTest(window, signal=signal.Signals(signal_number).name):
                event = which(self.calls(finding))
                setting = f"BLOCKLEAK_SIGNAL_AT={event} {int(signal_number)} {when}"
                with terminals.Terminal(whole_command=at_a_call.command(setting)) as terminal:
                    drive(terminal)
                    self.assertEqual(terminal.wait(), status)
                    self.assertEqual(terminal.mode(), terminal.original_mode)
                    self.assertEqual(terminal.pending_input(), left, "left for the next reader")

    def test_signal_in_each_window_on_other_input(self):
        # Standard input a pipe: the byte, or the signal, ends the wait, and
        # a signal that does writes the lines out first.
        log = os.path.join(self.logs, "pipe.log")
        with program.waiting_on_pipes(at_a_call.command(f"BLOCKLEAK_SIGNAL_LOG={log}")) as process:
            byte_once_asleep(process)
            process.stdin.flush()
            self.assertEqual(process.wait(program.TIMEOUT), 0)
        events = at_a_call.calls_logged(log)
        rows = [("as the mask opens for the read", mask_opening_for_the_read, "after", 1),
                ("as the mask is held again after the read", mask_held_after_the_read, "before", 0),
                # Pending as the wait ends: the last look at the signals catches it.
                ("just after the mask is held again", mask_held_after_the_read, "after", 0)]
        for window, which, when, left in rows:
            with self.subTest(window):
                setting = f"BLOCKLEAK_SIGNAL_AT={which(events)} {int(signal.SIGTERM)} {when}"
                with program.waiting_on_pipes(at_a_call.command(setting)) as process:
                    byte_once_asleep(process)
                    process.stdin.flush()
                    lines = program.read_bounded(process.stdout)
                    self.assertEqual(process.wait(program.TIMEOUT), -signal.SIGTERM)
                    program.check_addresses(self, program.parse_lines(lines))
                    self.assertEqual(program.unread_bytes(process.stdin.fileno()), left, "left for the next reader")

    def test_handler_found_at_start(self):
        # A handler another library set before main runs as it would without
        # the wait, whatever it does: with its own mask, flags and stack, as
        # often as the signal comes, the terminal restored before it and
        # cbreak mode put back after it returns; what it leaves as the
        # action (itself again, the default, a stop) is what the signal
        # then does. One that never returns (a sanitizer's report on a
        # stopped terminal) still lets an ending signal end the program.
        def handled(terminal, log, signal_number, calls=1):
            terminal.signal(signal_number)
            terminal.wait_until(lambda: handler_calls(log, signal_number) >= calls, "the handler called")

        def cbreak_again(terminal):
            terminal.wait_until(lambda: terminals.in_cbreak_mode(terminal.mode()), "cbreak mode again")

        def one_shot_then_default(terminal, log):
            handled(terminal, log, signal.SIGTERM)
            cbreak_again(terminal)
            terminal.signal(signal.SIGTERM)

        def returns_then_key(terminal, log, signal_number=signal.SIGUSR1, times=1):
            for calls in range(1, times + 1):
                handled(terminal, log, signal_number, calls)
                cbreak_again(terminal)
            terminal.send(b"k")

        def stops_twice_then_key(terminal, log, stops_first=True):
            # Each Ctrl-Z stops the program with the terminal as found.
            for calls in (1, 2):
                terminal.signal(signal.SIGTSTP)
                if stops_first or calls == 2:
                    self.assertEqual(terminal.next_stop(), signal.SIGTSTP)
                    self.assertEqual(terminal.mode(), terminal.original_mode, "stopped in cbreak mode")
                    terminal.signal(signal.SIGCONT)
                terminal.wait_until(lambda: handler_calls(log, signal.SIGTSTP) >= min(calls, 2 if stops_first else 1),
                                    "the handler called")
                cbreak_again(terminal)
            terminal.send(b"k")

        def stalls_then_interrupt(terminal, log):
            handled(terminal, log, signal.SIGUSR1)
            terminal.signal(signal.SIGINT)

        def interrupt(terminal, _log):
            terminal.signal(signal.SIGINT)

        def key_only(terminal, _log):
            terminal.send(b"k")

        usr1, tstp = int(signal.SIGUSR1), int(signal.SIGTSTP)
        final_write = last("write", "1 1")(self.calls(key))
        # (name, settings, drive, status, the handled signal, its calls, the
        # stack it runs on).
        cases = [("SA_RESETHAND, SIGTERM twice", [f"BLOCKLEAK_HANDLER={int(signal.SIGTERM)} resethand"],
                  one_shot_then_default, -signal.SIGTERM, signal.SIGTERM, 1, "main"),
                 ("plain, returning", [f"BLOCKLEAK_HANDLER={usr1} plain"], returns_then_key, 0, signal.SIGUSR1, 1,
                  "main"),
                 ("SA_SIGINFO, returning", [f"BLOCKLEAK_HANDLER={usr1} siginfo"], returns_then_key, 0,
                  signal.SIGUSR1, 1, "main"),
                 ("a mask of its own", [f"BLOCKLEAK_HANDLER={usr1} plain mask"], returns_then_key, 0,
                  signal.SIGUSR1, 1, "main"),
                 ("SA_NODEFER and a mask", [f"BLOCKLEAK_HANDLER={usr1} plain mask nodefer"], returns_then_key, 0,
                  signal.SIGUSR1, 1, "main"),
                 ("SA_ONSTACK on an 8192-byte stack found", ["BLOCKLEAK_ALTSTACK=8192",
                                                             f"BLOCKLEAK_HANDLER={usr1} plain onstack"],
                  returns_then_key, 0, signal.SIGUSR1, 1, "alternate 8192"),
                 ("SA_ONSTACK with no stack found", [f"BLOCKLEAK_HANDLER={usr1} plain onstack"],
                  returns_then_key, 0, signal.SIGUSR1, 1, "main"),
                 ("SIGWINCH, SA_ONSTACK on an 8192-byte stack found",
                  ["BLOCKLEAK_ALTSTACK=8192", f"BLOCKLEAK_HANDLER={int(signal.SIGWINCH)} plain onstack"],
                  lambda terminal, log: returns_then_key(terminal, log, signal.SIGWINCH), 0, signal.SIGWINCH, 1,
                  "alternate 8192"),
                 *[(f"{signal.Signals(quiet).name}, whose default does nothing", [f"BLOCKLEAK_HANDLER={quiet} plain"],
                    lambda terminal, log, quiet=quiet: returns_then_key(terminal, log, quiet), 0, quiet, 1, "main")
                   for quiet in (signal.SIGCHLD, signal.SIGURG)],
                 ("SA_ONSTACK on an 8192-byte stack found, inside the final write",
                  ["BLOCKLEAK_ALTSTACK=8192", f"BLOCKLEAK_HANDLER={usr1} plain onstack",
                   f"BLOCKLEAK_SIGNAL_AT={final_write} {usr1} stall"],
                  key_only, 0, signal.SIGUSR1, 1, "alternate 8192"),
                 ("SIG_DFL and raise, SIGINT", [f"BLOCKLEAK_HANDLER={int(signal.SIGINT)} reraise"],
                  lambda terminal, log: handled(terminal, log, signal.SIGINT), -signal.SIGINT, signal.SIGINT, 1,
                  "main"),
                 ("setting itself again, SIGUSR1 twice", [f"BLOCKLEAK_HANDLER={usr1} reinstall"],
                  lambda terminal, log: returns_then_key(terminal, log, times=2), 0, signal.SIGUSR1, 2, "main"),
                 ("a SIGTSTP handler, returning", [f"BLOCKLEAK_HANDLER={tstp} plain"],
                  lambda terminal, log: returns_then_key(terminal, log, signal.SIGTSTP), 0, signal.SIGTSTP, 1,
                  "main"),
                 ("curses' SIGTSTP handler, Ctrl-Z twice", [f"BLOCKLEAK_HANDLER={tstp} curses"],
                  stops_twice_then_key, 0, signal.SIGTSTP, 2, "main"),
                 ("a one-shot SIGTSTP handler, Ctrl-Z twice", [f"BLOCKLEAK_HANDLER={tstp} resethand"],
                  lambda terminal, log: stops_twice_then_key(terminal, log, stops_first=False), 0, signal.SIGTSTP,
                  1, "main"),
                 ("never returning, then SIGINT", [f"BLOCKLEAK_HANDLER={usr1} stall"], stalls_then_interrupt,
                  -signal.SIGINT, signal.SIGUSR1, 1, "main"),
                 ("a 2048-byte alternate stack, then SIGINT", ["BLOCKLEAK_ALTSTACK=2048"], interrupt,
                  -signal.SIGINT, signal.SIGUSR1, 0, None),
                 ("a 2048-byte alternate stack and a handler", ["BLOCKLEAK_ALTSTACK=2048",
                                                                f"BLOCKLEAK_HANDLER={usr1} plain"],
                  returns_then_key, 0, signal.SIGUSR1, 1, "main")]
        for name, settings, drive, status, handled_signal, calls, stack in cases:
            with self.subTest(name):
                log = os.path.join(self.logs, "handler.log")
                with contextlib.suppress(FileNotFoundError):
                    os.remove(log)
                command = at_a_call.command(f"BLOCKLEAK_SIGNAL_LOG={log}", *settings)
                with terminals.Terminal(whole_command=command) as terminal:
                    prompt_then_cbreak(terminal)
                    asleep(terminal)
                    drive(terminal, log)
                    self.assertEqual(terminal.wait(), status)
                    self.assertEqual(terminal.mode(), terminal.original_mode)
                    self.assertEqual(handler_calls(log, handled_signal), calls)
                    if calls:
                        events = at_a_call.calls_logged(log)
                        found = {what for _, name, what in events if name == "terminal"}
                        self.assertEqual(found, {"line"}, "the terminal not restored for the handler")
                        self.assertEqual({what for _, name, what in events if name == "stack"}, {stack})
                        how = next(setting for setting in settings if setting.startswith("BLOCKLEAK_HANDLER="))
                        self.assertEqual({what for _, name, what in events if name == "mask"},
                                         {expected_mask(events, handled_signal, how)})

    def test_handler_found_at_start_runs_for_each_signal(self):
        # A second SIGUSR1 pending as the first is passed on must not merge
        # with the one the wait sends again: the handler runs twice.
        def send_and_count(terminal, log, calls):
            prompt_then_cbreak(terminal)
            asleep(terminal)
            terminal.signal(signal.SIGUSR1)
            terminal.wait_until(lambda: handler_calls(log, signal.SIGUSR1) >= calls, "the handler called")
            terminal.wait_until(lambda: terminals.in_cbreak_mode(terminal.mode()), "cbreak mode again")
            terminal.send(b"k")
            self.assertEqual(terminal.wait(), 0)

        handler = f"BLOCKLEAK_HANDLER={int(signal.SIGUSR1)} plain"
        log = os.path.join(self.logs, "each-signal.log")
        with terminals.Terminal(whole_command=at_a_call.command(f"BLOCKLEAK_SIGNAL_LOG={log}", handler)) as terminal:
            send_and_count(terminal, log, 1)
        events = at_a_call.calls_logged(log)
        sent_again = calls_of(events, "kill", str(int(signal.SIGUSR1)))[0]
        woken = [number for number in calls_of(events, "ppoll") if number < sent_again][-1]
        os.remove(log)
        setting = f"BLOCKLEAK_SIGNAL_AT={woken} {int(signal.SIGUSR1)} after"
        with terminals.Terminal(whole_command=at_a_call.command(f"BLOCKLEAK_SIGNAL_LOG={log}", handler,
                                                                setting)) as terminal:
            send_and_count(terminal, log, 2)
        self.assertEqual(handler_calls(log, signal.SIGUSR1), 2)

    def test_cbreak_change_made_again_after_sigcont(self):
        # SIGCONT as the mask opens for the change to cbreak mode breaks it
        # off before it is made: it must be made again, or type-ahead would
        # stay to end the wait.
        events = self.calls(key)
        flush = calls_of(events, "tcsetattr", "flush")[0]
        opening = [number for number, name, what in events
                   if name == "sigprocmask" and what.startswith("open") and number < flush][-1]
        log = os.path.join(self.logs, "cont-at-flush.log")
        setting = f"BLOCKLEAK_SIGNAL_AT={opening} {int(signal.SIGCONT)} after"
        with terminals.Terminal(whole_command=at_a_call.command(setting, f"BLOCKLEAK_SIGNAL_LOG={log}")) as terminal:
            key(terminal)
            self.assertEqual(terminal.wait(), 0)
            self.assertEqual(terminal.mode(), terminal.original_mode)
        flushes = [number for number, name, what in at_a_call.calls_logged(log)
                   if (name, what) == ("tcsetattr", "flush")]
        self.assertTrue(flushes and flushes[-1] > opening, "the change to cbreak mode not made after the SIGCONT")

    def test_stop_after_another_reader_took_the_key(self):
        # A reader that shares the terminal (`| less`) takes the key between
        # the program's sleep and its read: the wait goes on, and Ctrl-Z
        # must still stop it, never a read that blocks with the stops held.
        events = self.calls(key)
        read = calls_of(events, "read")[0]
        with terminals.Terminal(whole_command=at_a_call.command(f"BLOCKLEAK_SIGNAL_AT={read} 0 steal")) as terminal:
            key(terminal)
            terminal.wait_until(lambda: program.system_call(terminal.pid) == "ppoll", "the program asleep again")
            terminal.send(b"\x1a")
            self.assertEqual(terminal.next_stop(), signal.SIGTSTP)
            self.assertEqual(terminal.mode(), terminal.original_mode)
            terminal.signal(signal.SIGCONT)
            terminal.wait_until(lambda: terminals.in_cbreak_mode(terminal.mode()), "cbreak mode again")
            terminal.send(b"k")
            self.assertEqual(terminal.wait(), 0)

    def test_stop_while_the_prompt_waits_for_output_to_resume(self):
        # Output suspended (Ctrl-S) as the prompt is about to be written: a
        # stop signal must stop the program at once, the terminal restored,
        # not once output resumes.
        events = self.calls(key)
        prompt_wait = [number for number, name, _ in events
                       if name == "ppoll" and number < calls_of(events, "write", "1 32")[0]][-1]
        for stop in (signal.SIGTSTP, signal.SIGTTOU, signal.SIGTTIN):
            with self.subTest(signal.Signals(stop).name), terminals.Terminal(
                    whole_command=at_a_call.command(f"BLOCKLEAK_SIGNAL_AT={prompt_wait} 0 suspend")) as terminal:
                terminal.wait_until(lambda: terminals.in_cbreak_mode(terminal.mode()), "cbreak mode")
                asleep(terminal)
                terminal.signal(stop)
                self.assertEqual(terminal.next_stop(), stop)
                self.assertEqual(terminal.mode(), terminal.original_mode)
                terminal.signal(signal.SIGCONT)
                resume_output(terminal.pid)
                key(terminal)
                self.assertEqual(terminal.wait(), 0)

    def test_real_time_handler_found_at_start(self):
        # The real-time signals are not taken: a handler found for one runs
        # as the signal comes, in cbreak mode, on the program's own 64 KiB
        # alternate stack where it asks for one, and the wait goes on.
        real_time = int(signal.SIGRTMIN) + 6
        log = os.path.join(self.logs, "real-time.log")
        command = at_a_call.command(f"BLOCKLEAK_SIGNAL_LOG={log}", "BLOCKLEAK_ALTSTACK=8192",
                                    f"BLOCKLEAK_HANDLER={real_time} plain onstack")
        with terminals.Terminal(whole_command=command) as terminal:
            prompt_then_cbreak(terminal)
            asleep(terminal)
            terminal.signal(real_time)
            terminal.wait_until(lambda: handler_calls(log, real_time) == 1, "the handler called")
            terminal.send(b"k")
            self.assertEqual(terminal.wait(), 0)
            self.assertEqual(terminal.mode(), terminal.original_mode)
        events = at_a_call.calls_logged(log)
        self.assertEqual({what for _, name, what in events if name in ("terminal", "stack")},
                         {"cbreak", f"alternate {64 * 1024}"})

    def test_handler_found_at_start_on_other_input(self):
        # On a pipe too a handler found set runs as without the wait. The
        # wait takes SIGCONT over, whatever its action, to put cbreak mode
        # back; a handler another library set still runs, but not for a
        # SIGCONT blocked at start. An ending signal the handler raises ends
        # the program as one sent from outside would, its lines written.
        cont, usr1 = int(signal.SIGCONT), int(signal.SIGUSR1)
        # (name, settings, the signal sent, the handled one, its calls, the status)
        cases = [("SIGCONT", [f"BLOCKLEAK_HANDLER={cont} plain"], signal.SIGCONT, signal.SIGCONT, 1, 0),
                 ("SIGCONT blocked at start", [f"BLOCKLEAK_HANDLER={cont} plain", f"BLOCKLEAK_BLOCK={cont}"],
                  signal.SIGCONT, signal.SIGCONT, 0, 0),
                 ("SIGUSR1 raising SIGTERM", [f"BLOCKLEAK_HANDLER={usr1} raise-term"], signal.SIGUSR1,
                  signal.SIGUSR1, 1, -signal.SIGTERM)]
        for name, settings, sent, handled, calls, status in cases:
            with self.subTest(name):
                log = os.path.join(self.logs, "other-input.log")
                with contextlib.suppress(FileNotFoundError):
                    os.remove(log)
                with program.waiting_on_pipes(at_a_call.command(f"BLOCKLEAK_SIGNAL_LOG={log}", *settings)) as process:
                    asleep_with_signals_caught(process)
                    process.send_signal(sent)
                    if calls:
                        program.wait_until(lambda: handler_calls(log, handled) >= calls, "the handler called")
                    if status == 0:
                        process.stdin.write(b"x")
                        process.stdin.flush()
                    lines = program.read_bounded(process.stdout)
                    self.assertEqual(process.wait(program.TIMEOUT), status)
                    # The wait's final newline, then the lines; none where a signal ends it.
                    self.assertEqual(lines[:1] == b"\n", status == 0)
                    program.check_addresses(self, program.parse_lines(lines[1:] if status == 0 else lines))
                    self.assertEqual(handler_calls(log, handled), calls)

if __name__ == "__main__":
    suite.main()
