#include "run_iteration.h"

#include "block_pair.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

constexpr std::size_t small_size = 200;
constexpr std::size_t large_size = 5000;

// Never inlined, and alone in its file: leak reports name it as the frame
// that allocated each block.
[[gnu::noinline]] void run_iteration()
{
    auto* record = static_cast<BlockPair*>(malloc(sizeof(BlockPair)));
    if (record == nullptr) {
        // The lines so far go out first; the flush may set errno of its own.
        const int allocation_error = errno;
        (void)std::fflush(stdout);
        errno = allocation_error;
        std::perror("blockleak: cannot allocate the block record");
        std::exit(EXIT_FAILURE);
    }
    // Quoted by number in docs/; plain malloc, which a checker's header may redefine.
    record->small_block = malloc(small_size);
    record->large_block = malloc(large_size);
    std::printf("%p %p %p\n", static_cast<void*>(record), record->small_block, record->large_block);
    // Cleared through a volatile view, so that the stores are kept: some
    // allocators leave a freed block's contents in place, where a scan of
    // the heap would find the only other copies of the addresses.
    volatile BlockPair* const forgotten = record;
    forgotten->small_block = nullptr;
    forgotten->large_block = nullptr;
    free(record);
}
