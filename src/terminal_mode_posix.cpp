#include "terminal_mode_posix.h"

#include <csignal>
#include <cstring>

#include <termios.h>
#include <unistd.h>

namespace {

termios found_mode{};  // what the terminal goes back to
termios key_mode{};    // key mode as the terminal reports it, once set
volatile std::sig_atomic_t holding = 0;

bool in_foreground()
{
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground != -1 && foreground == getpgrp();
}

bool same_mode(const termios& one, const termios& other)
{
    return one.c_iflag == other.c_iflag && one.c_oflag == other.c_oflag && one.c_cflag == other.c_cflag
           && one.c_lflag == other.c_lflag && std::memcmp(&one.c_cc[0], &other.c_cc[0], sizeof one.c_cc) == 0
           && cfgetispeed(&one) == cfgetispeed(&other) && cfgetospeed(&one) == cfgetospeed(&other);
}

}  // namespace

void hold_key_mode()
{
    termios now{};
    if (!in_foreground() || tcgetattr(STDIN_FILENO, &now) != 0) {
        return;
    }
    if (holding != 0 && same_mode(now, key_mode)) {
        return;
    }
    holding = 0;
    found_mode = now;
    termios wanted = now;
    wanted.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    wanted.c_cc[VMIN] = 1;
    wanted.c_cc[VTIME] = 0;
    // Marked held before the change: a fault in between still gives the
    // found mode back, which is then merely what the terminal already has.
    holding = 1;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &wanted) != 0 || tcgetattr(STDIN_FILENO, &key_mode) != 0) {
        key_mode = wanted;  // compared on the next wake-up, and set again if need be
    }
}

void give_back_mode()
{
    if (holding != 0 && in_foreground()) {
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &found_mode);
        holding = 0;
    }
}
