#include "platform.h"

#include <csignal>

void prepare_process()
{
    // A reader that has gone away loses the output; it must not kill the
    // program, whichever of its writes meets the broken pipe.
    struct sigaction ignore {};  // value-initialised: no flags, an empty mask
    ignore.sa_handler = SIG_IGN;
    (void)sigaction(SIGPIPE, &ignore, nullptr);
}
