#ifndef BLOCKLEAK_PLATFORM_H
#define BLOCKLEAK_PLATFORM_H

// The one piece of the program that differs between platforms:
// platform_windows.cpp leaves both to the C runtime and the command
// interpreter's "pause"; on POSIX, where shells have no such command,
// wait_for_key_posix.cpp provides the same wait itself, with the
// *_posix.cpp files beside it.

// Run first thing in main: whatever the process needs before any output.
void prepare_process();

// Keeps the process alive, with every block still allocated, until a key is
// pressed.
void wait_for_key();

#endif
