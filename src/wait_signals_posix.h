#ifndef BLOCKLEAK_WAIT_SIGNALS_POSIX_H
#define BLOCKLEAK_WAIT_SIGNALS_POSIX_H

// Signals during the wait. Every signal whose default action ends the
// program, and SIGCONT, is caught and held blocked, except inside the sleep
// and the calls that may block (let_signals_in), so none comes between the
// loop's look and its next sleep. The handler records it, and the loop
// acts after the call: restores the terminal, then ends the program by the
// signal, as its default action would; of two ending signals the first
// caught wins. SIGCONT is the cue to put cbreak mode back, and a handler
// found for it is called on. The stop signals keep their default action,
// held blocked and seen pending through a descriptor; the loop restores the
// terminal and lets a pending one act. A signal found ignored or blocked
// stays so; one found with someone else's handler (a sanitizer's) is let
// through at once, the terminal restored before that handler runs. The
// handlers run on an alternate stack, so a small stack limit leaves room
// for their frames.

#include <csignal>
#include <cstddef>

#include <sys/types.h>

void catch_signals();

// Readable when a stop signal is pending; -1 if there is none to watch.
int stop_signal_descriptor();

// The mask to sleep with: the one the program started with, SIGCONT let
// in, the stop signals held.
const sigset_t* sleep_mask();

// Opens the mask for one call that may block (with the stop signals too,
// for a read from the background, where the terminal is not the
// program's), and holds the signals again after it, keeping errno.
// let_signals_in returns false, the mask held, if a signal came as it
// opened: act on it first.
bool let_signals_in(bool stops_too = false);
void hold_signals();

// Reads standard input with the signals let in; -1 with EINTR if one came.
ssize_t read_letting_signals_in(void* bytes, std::size_t size, bool stops_too = false);

int caught_ending_signal();  // the first caught, or 0
int pending_stop_signal();   // a stop signal pending, or 0

// Lets the pending stop signal act: returns once the program runs again,
// or at once if a SIGCONT has dropped it meanwhile.
void stop_by_pending_signal();

// Ends the program by `ending_signal`, after writing out standard output
// with the other signals let in: a second one, while that write waits,
// ends it at once, still by the first.
[[noreturn]] void end_by(int ending_signal);

// Gives every signal back its action and the program its mask. One caught
// in the last call ends or stops the program here; one still pending acts
// by its default action as the mask goes back.
void release_signals();

#endif
