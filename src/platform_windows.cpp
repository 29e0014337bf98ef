#include "platform.h"

#include <cstdlib>

void prepare_process()
{
    // Nothing to do: a broken pipe ends no Windows process.
}

void wait_for_key()
{
    // The command interpreter's own pause is the wait; what it returns does
    // not change how the program ends.
    (void)std::system("pause");  // NOLINT(cert-env33-c): running "pause" is the point
}
