"""Stands in for an interactive shell: leads the terminal's session and runs
a command as a job in a process group of its own, in the foreground unless
told otherwise, so that job control (Ctrl-Z, then fg) works on it as it
does from a shell; with "leader" the job leads a session of its own on the
terminal instead. Dispositions are reset as a shell's would be (Python
ignores SIGPIPE and SIGXFSZ), then set as the settings ask. Every stop of
the job is reported, with its signal, after the job's pid.

Usage: job_launcher.py REPORT_FD SETTINGS COMMAND...
REPORT_FD is a pipe to write the reports to; SETTINGS is one argument of
words separated by spaces and quoted as a shell's (shlex.join): leader,
background, nonblocking, ignore=N,N... (signal numbers), stdout=FILE,
nofile=LIMIT. It exits with the job's status, or 128 plus the signal that
ended the job."""

import fcntl
import os
import resource
import shlex
import signal
import sys
import termios


def start_job(settings, args):
    """In the forked child: becomes the job as `settings` ask, then runs `args`."""
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    if "leader" in settings:
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)
    else:
        os.setpgid(0, 0)
    if "background" not in settings:
        os.tcsetpgrp(0, os.getpid())
    for number in (signal.SIGTTOU, signal.SIGPIPE, signal.SIGXFSZ):
        signal.signal(number, signal.SIG_DFL)
    for number in settings.get("ignore", "").split(",") if settings.get("ignore") else []:
        signal.signal(int(number), signal.SIG_IGN)
    if "nonblocking" in settings:
        os.set_blocking(0, False)
    if "stdout" in settings:
        output = os.open(settings["stdout"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.dup2(output, 1)
        os.close(output)
    if "nofile" in settings:
        limit = int(settings["nofile"])
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    os.execvp(args[0], args)


def launch(report, words, args):
    """Runs `args` as the job the settings' `words` ask for, reporting to
    the descriptor `report`; returns the status to exit with. The suite's
    terminals call it in a fork of the test (a Python start less)."""
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    settings = dict(setting.partition("=")[::2] for setting in words)
    pid = os.fork()
    if pid == 0:
        os.close(report)
        start_job(settings, args)
    os.write(report, b"%d\n" % pid)
    while True:
        _, status = os.waitpid(pid, os.WUNTRACED)
        if not os.WIFSTOPPED(status):
            break
        os.write(report, b"stopped %d\n" % os.WSTOPSIG(status))
    return 128 + os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)


def main():
    os._exit(launch(int(sys.argv[1]), shlex.split(sys.argv[2]), sys.argv[3:]))


if __name__ == "__main__":
    main()
