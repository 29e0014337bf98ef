#ifndef BLOCKLEAK_TERMINAL_MODE_POSIX_H
#define BLOCKLEAK_TERMINAL_MODE_POSIX_H

// The terminal's mode while the program waits for a key on it. The program
// changes the mode only while its process group is the terminal's
// foreground group: from the background it would change the mode of
// whichever job is in the foreground (the user's shell, say). Both are
// safe to call from a signal handler.

// Key mode, if the program is in the foreground: canonical mode and echo
// off, one byte at a time. What the terminal had before is kept to be given
// back; when the mode is no longer the one the program set (someone changed
// it while the program was stopped), what is there now is kept instead.
void hold_key_mode();

// Gives back the kept mode, if the program holds key mode and is in the
// foreground.
void give_back_mode();

#endif
