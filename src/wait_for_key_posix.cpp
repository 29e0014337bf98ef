#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <string_view>

#include <termios.h>
#include <unistd.h>

// POSIX shells have no "pause", so the wait is done here, the way careful
// terminal programs read one key: the terminal's settings are saved once,
// canonical mode and echo are switched off (signal keys stay on) and the
// saved settings are put back on every way out, including the signals that
// end or stop the process. Nothing here allocates, so the heap holds only
// what the iterations left.

namespace {

constexpr std::string_view prompt = "Press any key to continue . . . ";
constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

termios saved_mode{};

// Written straight to the descriptor, past the C library's buffer, as a
// separate process would: on a file or pipe the prompt thus comes before the
// buffered lines, as it does on Windows.
void write_straight(const char* text, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = write(STDOUT_FILENO, text, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;  // output that cannot be written is lost without a word
        }
        text += written;
        size -= static_cast<std::size_t>(written);
    }
}

void enter_key_mode()
{
    termios key_mode = saved_mode;
    key_mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    key_mode.c_cc[VMIN] = 1;
    key_mode.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &key_mode);
}

void restore_mode()
{
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
}

void set_handler(int signal_number, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (const int ending : ending_signals) {
        sigaddset(&action.sa_mask, ending);
    }
    sigaddset(&action.sa_mask, SIGTSTP);
    // No SA_RESTART: the read comes back with EINTR and is simply retried.
    sigaction(signal_number, &action, nullptr);
}

// The process still dies by the signal, exactly as without a handler: the
// signal is raised again with its default action once the terminal is back.
void end_by_signal(int signal_number)
{
    restore_mode();
    set_handler(signal_number, SIG_DFL);
    (void)raise(signal_number);  // delivered as soon as this handler returns
}

void stop_by_signal(int /*signal_number*/)
{
    restore_mode();
    set_handler(SIGTSTP, SIG_DFL);
    (void)kill(getpid(), SIGTSTP);  // pending: SIGTSTP is blocked in its handler
    sigset_t stop_signal;
    sigemptyset(&stop_signal);
    sigaddset(&stop_signal, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &stop_signal, nullptr);  // the process stops here
    // Continued, by fg or otherwise: back to reading one key.
    set_handler(SIGTSTP, stop_by_signal);
    enter_key_mode();
}

void set_terminal_handlers(void (*ending)(int), void (*stopping)(int))
{
    for (const int signal_number : ending_signals) {
        set_handler(signal_number, ending);
    }
    set_handler(SIGTSTP, stopping);
}

void read_one_byte()
{
    char key = 0;
    // One byte, end of file or an unreadable input all end the wait.
    while (read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
    }
}

}  // namespace

void prepare_process()
{
    // A reader that has gone away loses the output; it must not kill the
    // program, whichever of its writes meets the broken pipe.
    set_handler(SIGPIPE, SIG_IGN);
}

void wait_for_key()
{
    write_straight(prompt.data(), prompt.size());

    const bool on_terminal = tcgetattr(STDIN_FILENO, &saved_mode) == 0;
    if (on_terminal) {
        set_terminal_handlers(end_by_signal, stop_by_signal);
        enter_key_mode();
    }
    read_one_byte();
    if (on_terminal) {
        restore_mode();
        set_terminal_handlers(SIG_DFL, SIG_DFL);
    }
    write_straight("\n", 1);
}
