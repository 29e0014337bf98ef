#ifndef BLOCKLEAK_PLATFORM_H
#define BLOCKLEAK_PLATFORM_H

#include <cstddef>

// What differs between platforms: platform_windows.cpp, and the *_posix.cpp
// files.

// Run first in main, before any output.
void prepare_process();

// Whether the stack may grow `bytes` below the caller's frame: a store past
// the stack's limit kills the process.
bool stack_has_room(std::size_t bytes);

// Waits for a key, with every block still allocated.
void wait_for_key();

#endif
