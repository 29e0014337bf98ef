#ifndef BLOCKLEAK_SIGNAL_NOTES_POSIX_H
#define BLOCKLEAK_SIGNAL_NOTES_POSIX_H

#include <csignal>
#include <cstddef>

#include <sys/types.h>

// While the program waits on its terminal, the signals that would end,
// stop or continue it are held blocked, except inside the one call that
// sleeps (pselect, given signals_while_waiting()) and the read that follows
// it. There a single handler only records the signal; the waiting loop
// acts on it after the call returns, where it may do what a handler may
// not: give the terminal back, write the lines out. A signal is thus
// never taken between the loop's look at the records and its sleep.
// Signals found ignored, blocked, or handled by someone else (a
// sanitizer's runtime) are left alone; SIGCONT is the exception, see
// catch_signals.

// Blocks the signals and gives them the handler.
void catch_signals();

// The signal mask to sleep with: the one the program started with.
const sigset_t* signals_while_waiting();

// Reads standard input with the caught signals let in, so that one of them
// ends a read that would otherwise wait (SIGTTIN among them: blocked, a
// read from the background would fail instead of stopping the program).
ssize_t read_letting_signals_in(void* bytes, std::size_t size);

// The first ending signal caught, or 0.
int caught_ending_signal();

// The stop signal caught and not cancelled since by a SIGCONT, or 0.
int caught_stop_signal();

// Stops the process by `stop_signal` as its default action would, unless a
// SIGCONT cancels the stop first; returns once the process runs again.
void stop_by(int stop_signal);

// Ends the process by `ending_signal` as its default action would, after
// writing out what standard output holds.
[[noreturn]] void end_by(int ending_signal);

// Gives every signal back its action and the program its signal mask, and
// lets what came meanwhile act: an ending signal ends the process here,
// after standard output is written out.
void release_signals();

#endif
