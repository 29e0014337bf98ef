#include "block_pair.h"
#include "wait_for_key.h"

int main()
{
    for (int iteration = 0; iteration < 10; ++iteration) {
        run_iteration();
    }
    // Standard output is deliberately not flushed here: on a file or pipe the
    // lines go out only at exit, after whatever the wait itself wrote.
    wait_for_key();
    return 0;
}
