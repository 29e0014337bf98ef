#include "stale_stack.h"

#include "platform.h"

#include <cstddef>
#include <cstdint>

namespace {

// Conservative scanners take any word on the stack that looks like a
// block's address for a reference to it, and the iterations' calls leave
// such copies in their dead frames. The deep clear covers the deepest those
// calls reach under any detector, with room to spare (bench/stack_depth
// measures it); the shallow one, for a small stack, covers glibc's alone.
constexpr std::size_t deep_clear = std::size_t{12} * 1024;
constexpr std::size_t shallow_clear = std::size_t{4} * 1024;
// The clearing frame's own words, and what lies between it and its caller.
constexpr std::size_t frame_allowance = 256;

// Sixteen bytes a store, unrolled: memset's rep stosb costs valgrind's
// count a byte at a time. Aligned as a word only, so that no compiler
// realigns the stack and leaves a gap above the area.
using Chunk [[gnu::vector_size(16), gnu::aligned(alignof(std::uintptr_t))]] = std::uintptr_t;

// Volatile stores, which the optimiser cannot drop as dead. Outside
// AddressSanitizer's instrumentation, whose guard zones around the area
// would keep the copies in them.
template <std::size_t bytes>
[[gnu::noinline, gnu::no_sanitize_address]] void clear_below_caller()
{
    Chunk area[bytes / sizeof(Chunk)];
    volatile Chunk* const chunks = &area[0];
#pragma GCC unroll 16
    for (std::size_t index = 0; index < bytes / sizeof(Chunk); ++index) {
        chunks[index] = Chunk{};
    }
}

}  // namespace

// No local of its own, which would sit above the area with padding that no
// store covers.
void clear_stale_stack()
{
    if (stack_has_room(deep_clear + frame_allowance)) {
        clear_below_caller<deep_clear>();
    } else if (stack_has_room(shallow_clear + frame_allowance)) {
        clear_below_caller<shallow_clear>();
    }
}
