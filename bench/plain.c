/* The floor that blockleak's costs are measured against: the same thirty
   allocations (a record, 200 bytes and 5000 bytes, ten times over), the
   same ten frees of the record alone, the same ten printf calls, and the
   same end, a return from main that leaves the lines to the exit
   processing. No wait, no clearing of the stack, nothing of the platform's. */
#include <stdio.h>
#include <stdlib.h>

struct block_pair {
    void* small_block;
    void* large_block;
};

int main(void)
{
    for (int iteration = 0; iteration < 10; ++iteration) {
        struct block_pair* record = malloc(sizeof *record);
        if (record == NULL) {
            return EXIT_FAILURE;
        }
        record->small_block = malloc(200);
        record->large_block = malloc(5000);
        printf("%p %p %p\n", (void*)record, record->small_block, record->large_block);
        free(record);
    }
    return 0;
}
