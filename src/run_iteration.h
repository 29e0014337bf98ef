#ifndef BLOCKLEAK_RUN_ITERATION_H
#define BLOCKLEAK_RUN_ITERATION_H

// Allocates a record and its two blocks, prints the three addresses and
// frees the record alone.
void run_iteration();

#endif
