// Part of the sanitizer build only.
//
// LeakSanitizer runs its check from an exit hook and, having found the
// leaks, ends the process right there, before the C library gets to write
// out what standard output still holds: on a file or pipe the ten lines
// would be lost. Exit hooks run in reverse order of registration, and the
// sanitizer registers its own before any constructor runs, so this hook
// runs first and writes the lines out at the moment the exit processing
// would have, after the wait, as in every other build.

#include <cstdio>
#include <cstdlib>

namespace {

void flush_standard_output()
{
    (void)std::fflush(stdout);
}

// cppcheck-suppress unusedFunction ; run by the C runtime before main
[[gnu::constructor]] void register_flush_at_exit()
{
    (void)std::atexit(flush_standard_output);
}

}  // namespace
