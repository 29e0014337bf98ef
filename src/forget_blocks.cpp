#include "forget_blocks.h"

#include <cstddef>

namespace {

// Far more than the deepest the iterations' calls reach, allocator and
// leak-detector hooks included.
constexpr std::size_t cleared_stack = std::size_t{64} * 1024;

}  // namespace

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
[[gnu::noinline, gnu::no_sanitize_address]] void forget_block_addresses()
{
    unsigned char area[cleared_stack];
    volatile unsigned char* byte = &area[0];
    for (std::size_t index = 0; index < cleared_stack; ++index) {
        byte[index] = 0;
    }
}
