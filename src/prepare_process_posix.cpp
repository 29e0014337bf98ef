#include "platform.h"

#include <csignal>

void prepare_process()
{
    // A reader that has gone away loses the output; it must not kill the
    // program, whichever of its writes meets the broken pipe.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    (void)sigaction(SIGPIPE, &ignore, nullptr);
}
