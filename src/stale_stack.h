#ifndef BLOCKLEAK_STALE_STACK_H
#define BLOCKLEAK_STALE_STACK_H

// Clears the dead stack below the caller, where the iterations' calls left
// copies of the blocks' addresses.
void clear_stale_stack();

#endif
