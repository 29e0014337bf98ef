#include "stack_room.h"

bool stack_has_room(std::size_t /*bytes*/)
{
    // The main thread's stack is reserved whole when the exe starts, at the
    // size its header gives (mingw-w64 links 2 MiB), and no limit of the
    // user's makes it smaller; the clear needs a small part of it.
    return true;
}
