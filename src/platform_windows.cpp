#include "platform.h"

#include <cstdlib>

void prepare_process()
{
    // Nothing to do: a broken pipe ends no Windows process.
}

bool stack_has_room(std::size_t /*bytes*/)
{
    // The main thread's stack is reserved whole when the exe starts, at the
    // size its header gives (mingw-w64 links 2 MiB), and no limit of the
    // user's makes it smaller; the program asks for a small part of it.
    return true;
}

void wait_for_key()
{
    // The command interpreter's own pause is the wait; what it returns does
    // not change how the program ends.
    (void)std::system("pause");  // NOLINT(cert-env33-c): running "pause" is the point
}
