// One block more, from another function in another file.
#include <cstdlib>

[[gnu::noinline]] void helper()
{
    static_cast<void>(malloc(300));
}
