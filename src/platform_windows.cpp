#include "platform.h"

#include <cstdlib>

void prepare_process()
{
    // A broken pipe ends no Windows process.
}

bool stack_has_room(std::size_t /*bytes*/)
{
    // The main thread's stack is reserved whole at start, at the size the
    // exe's header gives (mingw-w64 links 2 MiB).
    return true;
}

void wait_for_key()
{
    // The command interpreter's own pause.
    (void)std::system("pause");  // NOLINT(cert-env33-c): running "pause" is the point
}
