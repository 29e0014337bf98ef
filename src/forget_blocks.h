#ifndef BLOCKLEAK_FORGET_BLOCKS_H
#define BLOCKLEAK_FORGET_BLOCKS_H

// Clears the stack below the caller's frame, where the iterations' calls
// (run_iteration, printf, the allocator) left copies of the blocks'
// addresses in dead frames and saved registers.
void forget_block_addresses();

#endif
