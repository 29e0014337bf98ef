#ifndef BLOCKLEAK_WAIT_SIGNALS_POSIX_H
#define BLOCKLEAK_WAIT_SIGNALS_POSIX_H

// The signals during the wait: which are caught, the masks, and what the
// wait does about each (wait_for_key_posix.cpp gives the design).

#include <csignal>

// `descriptor`, one the wait opened itself, moved to 3 or above where a
// standard stream closed at start left it a lower one (-1 if it cannot
// be): a write meant for a closed standard output must fail, not wait on
// the wait's own descriptor.
int above_standard_streams(int descriptor);

// Sets the handlers, and blocks the signals they catch and the stop signals.
void set_signals();

// Restores every handler and the mask; a signal caught meanwhile ends the
// program first, one still pending acts by its default action.
void clear_signals();

// Unblocks the caught signals for one call that may block (with the stop
// signals too where `stops_too`); false, still blocked, if one came as
// they opened: act on it first.
bool unblock_signals(bool stops_too = false);
void block_signals();

// The mask ppoll sleeps with.
const sigset_t* sleep_mask(bool stops_too = false);

// Readable when a stop signal is pending; -1 if there is none to watch.
int stop_signal_descriptor();

// Sends each signal caught for a handler found set on to that handler, the
// terminal restored first (the loop puts cbreak mode back). Called with the
// signals blocked.
void pass_on_signals();

int caught_ending_signal();  // the first caught, or 0
int pending_stop_signal();   // a stop signal pending, or 0

// Lets the pending stop signal stop the program; returns once it runs
// again, or at once if a SIGCONT has dropped it meanwhile.
void stop_by_pending_signal();

// Ends the program by `ending_signal`, after writing out standard output;
// a second ending signal while that write waits ends it at once.
[[noreturn]] void end_by(int ending_signal);

#endif
