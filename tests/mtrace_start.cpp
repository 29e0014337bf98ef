// Preloaded with glibc's libc_malloc_debug, starts its allocation trace
// into the file MALLOC_TRACE names. Since glibc 2.34 the variable alone
// traces nothing: mtrace() must be called, and the program itself never
// calls it. A constructor runs before main, so the trace holds every
// allocation the program makes.
#include <mcheck.h>

namespace {

// Called by the dynamic loader, never by name.
// cppcheck-suppress unusedFunction
[[gnu::constructor]] void start_trace()
{
    mtrace();
}

}  // namespace
