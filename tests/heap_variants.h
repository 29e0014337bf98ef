// Taken in before src/run_iteration.cpp by the heap walk's test build (its
// compiler's -include): the program's malloc and free become the variant's.
#ifndef BLOCKLEAK_HEAP_VARIANTS_H
#define BLOCKLEAK_HEAP_VARIANTS_H

#include <cstddef>
#include <cstdlib>

void* variant_malloc(std::size_t size);
void variant_free(void* block);

#define malloc variant_malloc
#define free variant_free

#endif
