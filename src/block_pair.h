#ifndef BLOCKLEAK_BLOCK_PAIR_H
#define BLOCKLEAK_BLOCK_PAIR_H

// An iteration's two blocks: the only place their addresses are kept.
struct BlockPair {
    void* small_block;
    void* large_block;
};

#endif
