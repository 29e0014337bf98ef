// Included ahead of the program's sources (-include) to build the program
// that frees every block it took at exit: the subject a CI gate must pass
// where it fails the program itself. Its run_iteration calls malloc and
// free by their plain names, which these macros take over.
#ifndef FREES_EVERY_BLOCK_H
#define FREES_EVERY_BLOCK_H

#include <cstdlib>

namespace frees_every_block {

inline void* live[64];
inline int taken;

inline void free_all()
{
    for (int index = 0; index < taken; ++index) {
        std::free(live[index]);
    }
    taken = 0;
}

inline void* keep(void* block)
{
    if (taken == 0) {
        // Registered after the sanitizer's own exit hook, so it runs first.
        (void)std::atexit(free_all);
    }
    live[taken++] = block;
    return block;
}

inline void forget(void* block)
{
    for (int index = 0; index < taken; ++index) {
        if (live[index] == block) {
            live[index] = nullptr;
        }
    }
    std::free(block);
}

}  // namespace frees_every_block

#define malloc(size) frees_every_block::keep(std::malloc(size))
#define free(block) frees_every_block::forget(block)

#endif
