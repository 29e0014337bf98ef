// The program's iteration, in a variant built by the judge's tests: the
// same two blocks at two lines of their own, and, where the variant asks,
// one block more from this function, or one block freed again.
#include <cstdio>
#include <cstdlib>

constexpr std::size_t small_size = 200;
constexpr std::size_t large_size = 5000;

[[gnu::noinline]] void run_iteration(int iteration)
{
    auto** record = static_cast<void**>(malloc(2 * sizeof(void*)));
    record[0] = malloc(small_size);
    record[1] = malloc(large_size);
    std::printf("%p %p %p\n", static_cast<void*>(record), record[0], record[1]);
#ifdef EXTRA_SIZE
    if (iteration == 0) {
        static_cast<void>(malloc(EXTRA_SIZE));
    }
#endif
#ifdef FREE_AGAIN
    if (iteration == 4) {
        free(record[0]);  // handed out again in the next iteration
    }
#endif
    static_cast<void>(iteration);
    free(record);
}
