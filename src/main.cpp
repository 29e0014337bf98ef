#include "block_pair.h"
#include "forget_blocks.h"
#include "platform.h"

#include <cstdio>

int main()
{
    prepare_process();
    // One call site, whatever the optimiser or the user's flags would do:
    // every block of one size then has the same allocation stack and a
    // detector reports them as one record of ten.
#pragma GCC unroll 1
    for (int iteration = 0; iteration < 10; ++iteration) {
        run_iteration();
    }
    forget_block_addresses();
    // Standard output is deliberately not flushed before the wait: on a file
    // or pipe the lines go out after whatever the wait itself wrote.
    wait_for_key();
    // Written out here, not left to the exit processing: leak checkers that
    // check at exit (LeakSanitizer, tcmalloc's heap checker) end the process
    // from their exit hooks, before the C library writes out what standard
    // output still holds, and on a file or pipe the ten lines would be lost.
    // All streams, so that the program names none of the C library's: each
    // one named is a symbol the loader looks up at every start.
    (void)std::fflush(nullptr);
    return 0;
}
