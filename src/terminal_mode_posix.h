#ifndef BLOCKLEAK_TERMINAL_MODE_POSIX_H
#define BLOCKLEAK_TERMINAL_MODE_POSIX_H

// The terminal's mode while the program waits for a key on standard input,
// its controlling terminal. Key mode changes four things and the program
// undoes exactly those: line mode, echo, the extended input keys (IEXTEN)
// and the read's minimum and time. Every other setting is left to whoever
// changes it, while the program waits or while it is stopped.

// Sets key mode, or sets it again if someone has changed it since, when the
// program's process group is the terminal's foreground group: from the
// background it would change the mode of whichever job is in the
// foreground (the user's shell, say).
void hold_key_mode();

// Undoes the program's own changes, if it has made any, wherever the
// program now is, except from the background into a mode that the job in
// the foreground has set since; false if the terminal refused, and then
// they are still to be undone by a later call.
bool restore_terminal();

// Whether another process group than the program's is in the foreground of
// its controlling terminal.
bool in_background();

#endif
