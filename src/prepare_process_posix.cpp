#include "platform.h"

#include <csignal>

void prepare_process()
{
    // A reader that has gone away loses the output; it must not kill the
    // program, whichever of its writes meets the broken pipe, the message
    // of a failed start among them. signal rather than sigaction: for
    // SIG_IGN the two do the same, and one C library function fewer is one
    // symbol fewer for the loader to look up at every start.
    (void)std::signal(SIGPIPE, SIG_IGN);
}
