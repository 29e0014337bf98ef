#ifndef BLOCKLEAK_STACK_ROOM_H
#define BLOCKLEAK_STACK_ROOM_H

#include <cstddef>

// Whether the stack may still grow `bytes` below the caller's frame without
// the process being killed for it: a store beyond the stack's limit is a
// segmentation fault, not a failed call.
bool stack_has_room(std::size_t bytes);

#endif
