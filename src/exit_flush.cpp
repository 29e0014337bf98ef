#include "exit_flush.h"

#include <cstdio>
#include <cstdlib>

// Leak checkers that run at exit (LeakSanitizer, tcmalloc's heap checker)
// register their hooks while the process starts and, having found the
// leaks, end the process right there, before the C library writes out what
// standard output still holds: on a file or pipe the ten lines would be
// lost. Exit hooks run in reverse order of registration, so a hook
// registered from main runs before theirs, at the moment the exit
// processing would have written the lines anyway, after the wait.

namespace {

void flush_standard_output()
{
    (void)std::fflush(stdout);
}

}  // namespace

void flush_output_at_exit()
{
    (void)std::atexit(flush_standard_output);
}
