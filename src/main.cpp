#include "block_pair.h"
#include "exit_flush.h"
#include "forget_blocks.h"
#include "platform.h"

int main()
{
    prepare_process();
    flush_output_at_exit();
    // One call site, whatever the optimiser or the user's flags would do:
    // every block of one size then has the same allocation stack and a
    // detector reports them as one record of ten.
#pragma GCC unroll 1
    for (int iteration = 0; iteration < 10; ++iteration) {
        run_iteration();
    }
    forget_block_addresses();
    // Standard output is deliberately not flushed here: on a file or pipe the
    // lines go out only at exit, after whatever the wait itself wrote.
    wait_for_key();
    return 0;
}
