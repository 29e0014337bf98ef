#include "wait_for_key.h"

#include <cstdlib>

void wait_for_key()
{
    // The command interpreter's own pause is the wait; what it returns does
    // not change how the program ends.
    (void)std::system("pause");  // NOLINT(cert-env33-c): running "pause" is the point
}
