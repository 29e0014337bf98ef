// The program with one change to what it leaves on the heap, chosen by
// BLOCKLEAK_VARIANT, for the heap walk's tests: "one-more" leaks a
// 4096-byte block that no line prints, "199" and "300" take the first
// small block with 199 or 300 bytes, "last-freed" frees the tenth
// 5000-byte block with the tenth record. Anything else changes nothing.

#include <cstddef>
#include <cstdlib>
#include <cstring>

void* variant_malloc(std::size_t size);
void variant_free(void* block);

namespace {

constexpr std::size_t small_size = 200;
constexpr std::size_t large_size = 5000;
constexpr int iterations = 10;

bool is_variant(const char* name)
{
    const char* chosen = std::getenv("BLOCKLEAK_VARIANT"); // NOLINT(concurrency-mt-unsafe): one thread
    return chosen != nullptr && std::strcmp(chosen, name) == 0;
}

int small_blocks = 0;
int large_blocks = 0;
int records_freed = 0;
void* last_large = nullptr;
void* volatile unprinted = nullptr; // stored through volatile: the compiler keeps the malloc

} // namespace

// Both called from run_iteration.cpp, through heap_variants.h's macros.
// cppcheck-suppress unusedFunction
void* variant_malloc(std::size_t size)
{
    if (size == small_size && small_blocks++ == 0) {
        if (is_variant("199")) {
            return std::malloc(small_size - 1);
        }
        if (is_variant("300")) {
            return std::malloc(small_size + 100);
        }
    }
    void* block = std::malloc(size);
    if (size == large_size) {
        last_large = block;
        if (large_blocks++ == 0 && is_variant("one-more")) {
            unprinted = std::malloc(4096);
        }
    }
    return block;
}

// cppcheck-suppress unusedFunction
void variant_free(void* block)
{
    std::free(block);
    if (++records_freed == iterations && is_variant("last-freed")) {
        std::free(last_large);
    }
}
