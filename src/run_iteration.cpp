#include "block_pair.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr std::size_t small_size = 200;
constexpr std::size_t large_size = 5000;

}  // namespace

// Kept in a translation unit of its own, away from main, and never inlined,
// link-time optimisation included: leak reports name run_iteration as the
// frame that allocated each block.
[[gnu::noinline]] void run_iteration()
{
    auto* record = static_cast<BlockPair*>(std::malloc(sizeof(BlockPair)));
    if (record == nullptr) {
        // Nowhere to keep the blocks: stop with a failure rather than end as
        // if the run had worked; the lines so far go out first, as in main.
        (void)std::fflush(nullptr);
        std::perror("blockleak: cannot allocate the block record");  // names no stream: see main
        std::exit(EXIT_FAILURE);
    }
    record->small_block = std::malloc(small_size);
    record->large_block = std::malloc(large_size);
    std::printf("%p %p %p\n", static_cast<void*>(record), record->small_block, record->large_block);
    // The record held the only copies of the blocks' addresses. Cleared
    // through a volatile view, so the stores are not dropped as dead: an
    // allocator may leave a freed block's contents in place, where a scan of
    // its memory would find them.
    volatile BlockPair* const forgotten = record;
    forgotten->small_block = nullptr;
    forgotten->large_block = nullptr;
    std::free(record);
}
