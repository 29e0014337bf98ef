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
        // With no record there is nowhere to keep the blocks; stop rather
        // than carry on and end as if the run had worked. The lines already
        // printed are written out first, as at the end of main. perror
        // names no stream of the C library's (naming one costs every start a
        // symbol look-up), and malloc has set errno to say why.
        (void)std::fflush(nullptr);
        std::perror("blockleak: cannot allocate the block record");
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
