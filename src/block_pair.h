#ifndef BLOCKLEAK_BLOCK_PAIR_H
#define BLOCKLEAK_BLOCK_PAIR_H

// The only place an iteration keeps the addresses of its two blocks; once the
// record is released nothing refers to them any more.
struct BlockPair {
    void* small_block;
    void* large_block;
};

// Allocates a record and two blocks, prints their three addresses on one
// line and releases the record alone, leaving the two blocks allocated.
void run_iteration();

#endif
