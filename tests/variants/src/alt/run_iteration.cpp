// A run_iteration of another namespace, in another directory, that leaks
// the same blocks: no report of it gives the program's known sites.
#include <cstdio>
#include <cstdlib>

constexpr std::size_t small_size = 200;
constexpr std::size_t large_size = 5000;

namespace alt {
[[gnu::noinline]] void run_iteration(int /*iteration*/)
{
    auto** record = static_cast<void**>(malloc(2 * sizeof(void*)));
    record[0] = malloc(small_size);
    record[1] = malloc(large_size);
    std::printf("%p %p %p\n", static_cast<void*>(record), record[0], record[1]);
    free(record);
}
}  // namespace alt
