#include "terminal_mode_posix.h"

#include <algorithm>
#include <iterator>

#include <termios.h>
#include <unistd.h>

namespace {

constexpr tcflag_t own_flags = ICANON | ECHO | IEXTEN;  // all off in key mode
constexpr cc_t key_min = 1;
constexpr cc_t key_time = 0;

// What the program's own fields are to go back to, valid while it holds
// the terminal in key mode (has changed it, and not yet undone that).
bool holding = false;
tcflag_t found_flags = 0;
cc_t found_min = 0;
cc_t found_time = 0;
// The whole mode as the program last set or found key mode.
termios as_set{};

bool is_key_mode(const termios& mode)
{
    return (mode.c_lflag & own_flags) == 0 && mode.c_cc[VMIN] == key_min && mode.c_cc[VTIME] == key_time;
}

bool same_mode(const termios& one, const termios& other)
{
    return one.c_iflag == other.c_iflag && one.c_oflag == other.c_oflag && one.c_cflag == other.c_cflag
           && one.c_lflag == other.c_lflag
           && std::equal(std::begin(one.c_cc), std::end(one.c_cc), std::begin(other.c_cc));
}

}  // namespace

bool in_background()
{
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground != -1 && foreground != getpgrp();
}

void hold_key_mode()
{
    termios mode{};
    if (tcgetpgrp(STDIN_FILENO) != getpgrp() || tcgetattr(STDIN_FILENO, &mode) != 0) {
        return;
    }
    if (!holding) {
        found_flags = mode.c_lflag & own_flags;
        found_min = mode.c_cc[VMIN];
        found_time = mode.c_cc[VTIME];
    } else {
        // A field that no longer has key mode's value was set by someone
        // else (the shell while the program was stopped, stty from another
        // terminal): that value is theirs, the one to leave at the end. A
        // field still as key mode has it is the program's to undo.
        found_flags |= mode.c_lflag & own_flags;
        found_min = mode.c_cc[VMIN] != key_min ? mode.c_cc[VMIN] : found_min;
        found_time = mode.c_cc[VTIME] != key_time ? mode.c_cc[VTIME] : found_time;
    }
    if (is_key_mode(mode)) {
        holding = true;
        as_set = mode;
        return;
    }
    mode.c_lflag &= ~own_flags;
    mode.c_cc[VMIN] = key_min;
    mode.c_cc[VTIME] = key_time;
    // Held from before the change: a change the terminal took in part is
    // still undone.
    holding = true;
    (void)tcsetattr(STDIN_FILENO, TCSANOW, &mode);
    (void)tcgetattr(STDIN_FILENO, &as_set);  // what the terminal took of it
}

bool restore_terminal()
{
    if (!holding) {
        return true;
    }
    // Also from the background, and when the session has lost the terminal
    // (its leader died) and there is no foreground at all: a shell that
    // takes the terminal back as it hangs up, and dies, sets nothing back
    // itself. Only the program's own fields change, so whoever is in the
    // foreground keeps everything else.
    termios mode{};
    if (tcgetattr(STDIN_FILENO, &mode) != 0) {
        return false;
    }
    // From the background, a terminal no longer as the program set it
    // belongs to the job now in the foreground, which has set a mode of its
    // own (a line editor's, a pager's) after a stop the program could not
    // see coming (SIGSTOP): line mode and echo put back into that would
    // break it (without carriage-return mapping, Enter would end no line).
    // Still held, to be undone once the program is in the foreground again.
    if (in_background() && !same_mode(mode, as_set)) {
        return true;
    }
    // The mode as it is now, which may hold other people's changes, with
    // only the program's own fields put back.
    mode.c_lflag = (mode.c_lflag & ~own_flags) | found_flags;
    mode.c_cc[VMIN] = found_min;
    mode.c_cc[VTIME] = found_time;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &mode) != 0) {
        return false;
    }
    holding = false;
    return true;
}
