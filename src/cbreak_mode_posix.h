#ifndef BLOCKLEAK_CBREAK_MODE_POSIX_H
#define BLOCKLEAK_CBREAK_MODE_POSIX_H

// The wait's terminal mode, termios alone: cbreak mode (line mode, echo and
// IEXTEN off, MIN 1 and TIME 0). Only those fields are saved and restored.

// Whether standard input is the program's controlling terminal (not the
// master side of a pty, which answers for its slave).
bool on_controlling_terminal();

// Whether another process group is in the foreground of that terminal.
bool in_background();

// Whether a write to standard output now would stop the program, as the
// kernel decides it: it is the controlling terminal, the program is in its
// background, TOSTOP is set, and SIGTTOU, as the program has it now,
// neither ignored nor blocked.
bool background_output_stops();

// Puts the terminal in cbreak mode, or back into it after someone changed
// it, from the foreground only; with `discard_typeahead`, throws away what
// was typed before (TCSAFLUSH, which waits for output to drain). False if a
// signal broke the change off, to be made again.
bool prep_terminal(bool discard_typeahead);

// Restores the saved state; false if the terminal refused, so that a later
// call tries again. Async-signal-safe.
bool restore_terminal();

#endif
