#ifndef BLOCKLEAK_CBREAK_MODE_POSIX_H
#define BLOCKLEAK_CBREAK_MODE_POSIX_H

// The wait's terminal mode. Cbreak mode turns off line mode, echo and the
// extended input keys (IEXTEN) and sets the read's minimum and time; only
// those fields are saved and restored, so a change anyone else makes to
// another setting meanwhile stays.

// Whether standard input is the controlling terminal of the program's
// session (a pty's master answers tcgetpgrp for its slave, but belongs to
// no session of ours).
bool on_controlling_terminal();

// Whether another process group is in the foreground of that terminal.
bool in_background();

// Puts the terminal in cbreak mode, or back into it after someone changed
// it, from the foreground only. With `discard_typeahead`, input typed
// before the call is thrown away (TCSAFLUSH, which waits for output to
// drain, and so is made with the signals let in).
void prep_terminal(bool discard_typeahead);

// Restores the saved fields; false if the terminal refused, so that a
// later call tries again. Async-signal-safe.
bool restore_terminal();

#endif
