#include "platform.h"
#include "run_iteration.h"
#include "stale_stack.h"

#include <cstdio>

int main()
{
    prepare_process();
    // One call site, never unrolled, whatever the optimiser or the user's
    // flags: every block of one size then has the same allocation stack,
    // and a detector reports them as one record of ten.
#pragma GCC unroll 1
    for (int iteration = 0; iteration < 10; ++iteration) {
        run_iteration();
    }
    clear_stale_stack();
    // Not flushed first: on a file or pipe the prompt comes before the lines.
    wait_for_key();
    // Here, not at exit: LeakSanitizer and tcmalloc's heap checker end the
    // process from their exit hooks, before the C library writes out what
    // is buffered, and the lines would be lost.
    (void)std::fflush(stdout);
    return 0;
}
