#include "forget_blocks.h"

#include "platform.h"

#include <cstddef>
#include <cstdint>

namespace {

// The deepest the ten iterations reach below main, found by painting the
// stack before them and looking after them: 3.2 KiB with glibc, 2.0 under
// valgrind, 4.7 in the AddressSanitizer build, 5.7 with LeakSanitizer
// alone, 5.3 under glibc's mtrace, 6.2 under jemalloc's profiler, 6.6
// under tcmalloc's heap checker, 8.3 under heaptrack, at most 2.7 in the
// 32-bit program and in the Windows exes under Wine. The deep clear is half as much again as the
// deepest; the shallow one covers glibc's own calls, for a stack too small
// for the deep one.
constexpr std::size_t deep_clear = std::size_t{12} * 1024;
constexpr std::size_t shallow_clear = std::size_t{4} * 1024;
// The clearing frame's own words on top of its area, and what lies between
// the frame that asks for the room and that area.
constexpr std::size_t frame_allowance = 256;

// Sixteen bytes a store, one SSE store on x86-64 (the compiler splits it
// where the target has none), in a loop unrolled sixteen times: the deep
// clear then costs under a thousand instructions. A word a store costs six
// times that, and memset clears with rep stosb, which valgrind's count,
// the program's measure of cost, takes a byte at a time. Aligned as a word
// only, so that no compiler realigns the stack for the area and leaves a
// gap above it that no store covers.
using Chunk [[gnu::vector_size(16), gnu::aligned(alignof(std::uintptr_t))]] = std::uintptr_t;

// Conservative leak scanners take any word on the stack that looks like a
// block's address for a reference to it. Nothing in the program refers to
// the blocks any more, but the calls that took them leave copies in the
// stack they used; the wait's frames would then lie over those copies,
// and a scan during the wait or at exit would count the blocks as still
// reachable. The stores are volatile so that the optimiser cannot drop
// them as dead; the frame is placed where run_iteration's was, below the
// caller's. Left out of AddressSanitizer's instrumentation: it would put
// guard zones around the area that the loop never writes, and the old
// copies in them would survive.
template <std::size_t bytes>
[[gnu::noinline, gnu::no_sanitize_address]] void clear_stack()
{
    Chunk area[bytes / sizeof(Chunk)];
    volatile Chunk* const chunks = &area[0];
#pragma GCC unroll 16
    for (std::size_t index = 0; index < bytes / sizeof(Chunk); ++index) {
        chunks[index] = Chunk{};
    }
}

}  // namespace

void forget_block_addresses()
{
    // Never deeper than the stack may grow: a store beyond its limit kills
    // the process, and so does merely entering a large frame where the
    // compiler probes each of its pages (-fstack-clash-protection). No local
    // of this function's own: it would sit between the caller's frame and
    // the cleared area, with padding beside it that no store covers. Asking
    // twice costs only where the stack is small.
    if (stack_has_room(deep_clear + frame_allowance)) {
        clear_stack<deep_clear>();
    } else if (stack_has_room(shallow_clear + frame_allowance)) {
        clear_stack<shallow_clear>();
    }
}
