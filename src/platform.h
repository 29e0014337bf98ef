#ifndef BLOCKLEAK_PLATFORM_H
#define BLOCKLEAK_PLATFORM_H

#include <cstddef>

// The one piece of the program that differs between platforms:
// platform_windows.cpp leaves the work to the C runtime and the command
// interpreter's "pause"; on POSIX, where shells have no such command,
// wait_for_key_posix.cpp provides the same wait itself, with the
// *_posix.cpp files beside it, and stack_room_posix.cpp reads the limit a
// user may set on the stack.

// Run first thing in main: whatever the process needs before any output.
void prepare_process();

// Whether the stack may still grow `bytes` below the caller's frame without
// the process being killed for it: a store beyond the stack's limit is a
// segmentation fault, not a failed call.
bool stack_has_room(std::size_t bytes);

// Keeps the process alive, with every block still allocated, until a key is
// pressed.
void wait_for_key();

#endif
