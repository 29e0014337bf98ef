#ifndef BLOCKLEAK_WAIT_FOR_KEY_H
#define BLOCKLEAK_WAIT_FOR_KEY_H

// Keeps the process alive, with every block still allocated, until a key is
// pressed. The one piece of the program that differs between platforms:
// wait_for_key_windows.cpp runs the command interpreter's "pause";
// wait_for_key_posix.cpp provides the same wait itself, as POSIX shells have
// no such command.
void wait_for_key();

#endif
