#ifndef BLOCKLEAK_EXIT_FLUSH_H
#define BLOCKLEAK_EXIT_FLUSH_H

// Has standard output written out at the very start of the exit
// processing, before any exit hook that a leak checker registered earlier
// gets to end the process.
void flush_output_at_exit();

#endif
