#include "cbreak_mode_posix.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <termios.h>
#include <unistd.h>

namespace {

constexpr tcflag_t cbreak_flags = ICANON | ECHO | IEXTEN;  // all off in cbreak mode
constexpr cc_t cbreak_min = 1;
constexpr cc_t cbreak_time = 0;
// Settings that matter only with line mode or echo on: a program that sets
// a mode of its own (a pager, a line editor) changes these, the outside
// `stty` that tunes one setting does not.
constexpr tcflag_t echo_details = ECHOE | ECHOK | ECHONL | ECHOCTL | ECHOKE | ECHOPRT;

// The saved state, valid while `saved` is true, and the whole mode as the
// program last set or found cbreak mode.
bool saved = false;
tcflag_t saved_flags = 0;
cc_t saved_min = 0;
cc_t saved_time = 0;
termios last_set{};

bool in_cbreak_mode(const termios& mode)
{
    return (mode.c_lflag & cbreak_flags) == 0 && mode.c_cc[VMIN] == cbreak_min && mode.c_cc[VTIME] == cbreak_time;
}

bool same_mode(const termios& one, const termios& other)
{
    return one.c_iflag == other.c_iflag && one.c_oflag == other.c_oflag && one.c_cflag == other.c_cflag
           && one.c_lflag == other.c_lflag
           && std::memcmp(&one.c_cc[0], &other.c_cc[0], sizeof one.c_cc) == 0;
}

// Takes as someone else's, to be left at the end, every saved field that
// no longer has cbreak mode's value, and all of them once another program
// has set a mode of its own over the program's: a pager started in the
// same pipeline saved cbreak mode as its own original, and would break
// with line mode and echo put back under it.
void keep_others_changes(const termios& mode)
{
    if (((mode.c_lflag ^ last_set.c_lflag) & echo_details) != 0) {
        saved_flags = mode.c_lflag & cbreak_flags;
        saved_min = mode.c_cc[VMIN];
        saved_time = mode.c_cc[VTIME];
        return;
    }
    saved_flags |= mode.c_lflag & cbreak_flags;
    saved_min = mode.c_cc[VMIN] != cbreak_min ? mode.c_cc[VMIN] : saved_min;
    saved_time = mode.c_cc[VTIME] != cbreak_time ? mode.c_cc[VTIME] : saved_time;
}

bool is_pty_master(int descriptor)
{
    std::array<char, 64> name{};
    return ptsname_r(descriptor, name.data(), name.size()) == 0 || errno == ERANGE;
}

}  // namespace

bool on_controlling_terminal()
{
    // tcgetpgrp answers only on the caller's controlling terminal, and on
    // any pty master.
    return tcgetpgrp(STDIN_FILENO) != -1 && !is_pty_master(STDIN_FILENO);
}

bool in_background()
{
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground != -1 && foreground != getpgrp();
}

bool background_output_stops()
{
    const pid_t foreground = tcgetpgrp(STDOUT_FILENO);
    termios mode{};
    if (foreground == -1 || foreground == getpgrp() || is_pty_master(STDOUT_FILENO)
        || tcgetattr(STDOUT_FILENO, &mode) != 0 || (mode.c_lflag & TOSTOP) == 0) {
        return false;
    }
    struct sigaction action {};
    sigset_t mask{};
    return sigaction(SIGTTOU, nullptr, &action) == 0
           && ((action.sa_flags & SA_SIGINFO) != 0 || action.sa_handler != SIG_IGN)
           && sigprocmask(SIG_BLOCK, nullptr, &mask) == 0 && sigismember(&mask, SIGTTOU) != 1;
}

bool prep_terminal(bool discard_typeahead)
{
    termios mode{};
    if (tcgetpgrp(STDIN_FILENO) != getpgrp() || tcgetattr(STDIN_FILENO, &mode) != 0) {
        return true;
    }
    if (saved) {
        keep_others_changes(mode);
    } else {
        saved_flags = mode.c_lflag & cbreak_flags;
        saved_min = mode.c_cc[VMIN];
        saved_time = mode.c_cc[VTIME];
    }
    // Saved before the change: a change the terminal took in part is still
    // restored.
    saved = true;
    if (in_cbreak_mode(mode) && !discard_typeahead) {
        last_set = mode;
        return true;
    }
    mode.c_lflag &= ~cbreak_flags;
    mode.c_cc[VMIN] = cbreak_min;
    mode.c_cc[VTIME] = cbreak_time;
    const int set = tcsetattr(STDIN_FILENO, discard_typeahead ? TCSAFLUSH : TCSANOW, &mode);
    const bool broken_off = set != 0 && errno == EINTR;
    (void)tcgetattr(STDIN_FILENO, &last_set);  // what the terminal took of it
    return !broken_off;
}

bool restore_terminal()
{
    if (!saved) {
        return true;
    }
    const int saved_errno = errno;
    termios mode{};
    bool done = tcgetattr(STDIN_FILENO, &mode) == 0;
    // From the background (where the program goes on after a SIGSTOP it
    // could not see coming), a mode no longer as the program set it is the
    // foreground job's: left alone, to be restored once back in front.
    if (done && !(in_background() && !same_mode(mode, last_set))) {
        keep_others_changes(mode);
        mode.c_lflag = (mode.c_lflag & ~cbreak_flags) | saved_flags;
        mode.c_cc[VMIN] = saved_min;
        mode.c_cc[VTIME] = saved_time;
        done = tcsetattr(STDIN_FILENO, TCSANOW, &mode) == 0;
        saved = !done;
    }
    errno = saved_errno;
    return done;
}
