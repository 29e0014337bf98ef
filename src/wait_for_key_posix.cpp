#include "platform.h"

#include "cbreak_mode_posix.h"
#include "wait_signals_posix.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <ctime>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <unistd.h>

// POSIX shells have no "pause", so the wait is done here, the way careful
// terminal programs read one key. On the controlling terminal it reads
// standard input itself, in cbreak mode, with the signals caught as
// wait_signals_posix.h says; from any other input it reads one byte. It
// allocates nothing, so the heap holds only what the iterations left.

namespace {

constexpr std::string_view prompt = "Press any key to continue . . . ";
// How long the wait goes on after the last byte for more: the rest of a key
// of several bytes (an escape sequence, a UTF-8 character) or of a paste,
// which may come in pieces. Whatever stays behind would go to the shell.
constexpr long keyseq_timeout_ms = 100;

// Whether standard input is open for reading: a write-only one (the write
// end of a pipe, `0>/dev/tty`) never polls readable, or polls readable and
// cannot be read, and can never give a key.
bool input_readable()
{
    const int flags = fcntl(STDIN_FILENO, F_GETFL);
    return flags != -1 && (flags & O_ACCMODE) != O_WRONLY;
}

// Whether a read of standard input returns at once: with a byte, at end of
// file, or with an error. Such a wait is over before any signal could end
// it, and needs none of the care below.
bool input_ready_now()
{
    pollfd input{STDIN_FILENO, POLLIN, 0};
    return poll(&input, 1, 0) > 0;
}

// Reads the one byte input_ready_now found; false if another reader of the
// same input took it meanwhile, and the wait must go on.
bool read_at_once()
{
    char byte = 0;
    ssize_t got = 0;
    do {
        got = read(STDIN_FILENO, &byte, 1);
    } while (got < 0 && errno == EINTR);
    return got >= 0 || errno != EAGAIN;
}

std::timespec now()
{
    std::timespec time{};
    (void)clock_gettime(CLOCK_MONOTONIC, &time);
    return time;
}

// What is left of the keyseq timeout after a byte that came at `last_byte`;
// zero once it is over.
std::timespec keyseq_time_left(const std::timespec& last_byte)
{
    constexpr long ns_per_second = 1'000'000'000;
    const std::timespec current = now();
    const long long gone_ns = (current.tv_sec - last_byte.tv_sec) * ns_per_second
                              + (current.tv_nsec - last_byte.tv_nsec);
    const long long left_ns = keyseq_timeout_ms * 1'000'000LL - gone_ns;
    if (left_ns <= 0) {
        return std::timespec{};
    }
    return std::timespec{static_cast<std::time_t>(left_ns / ns_per_second), static_cast<long>(left_ns % ns_per_second)};
}

// Sleeps until standard input has something to read, for `left` at most
// (no limit if null), with the signals let in; pselect's result.
int sleep_until_input(const std::timespec* left)
{
    fd_set input{};
    FD_ZERO(&input);
    FD_SET(STDIN_FILENO, &input);
    const int stops = stop_signal_descriptor();
    if (stops != -1) {
        FD_SET(stops, &input);
    }
    const int highest = stops > STDIN_FILENO ? stops : STDIN_FILENO;
    const int ready = pselect(highest + 1, &input, nullptr, nullptr, left, sleep_mask());
    if (ready > 0 && stops != -1 && FD_ISSET(stops, &input)) {
        errno = EINTR;  // a stop signal came: acted on as any signal is
        return -1;
    }
    return ready;
}

void restore_terminal_retrying()
{
    for (int attempt = 0; attempt < 3 && !restore_terminal(); ++attempt) {
    }
}

// Ends the program, or stops it and returns once it runs again.
void act_on_caught_signals()
{
    if (caught_ending_signal() != 0) {
        restore_terminal_retrying();
        end_by(caught_ending_signal());
    }
    if (pending_stop_signal() != 0) {
        (void)restore_terminal();  // if it failed, it is tried again when the wait goes on
        stop_by_pending_signal();
    }
}

// Straight to the descriptor, past the C library's buffer, as a separate
// process would write: on a file or pipe the prompt comes before the
// buffered lines, as on Windows. Output that cannot be written is lost
// without a word. With `letting_signals_in`, once they are caught, each
// write lets them in and what they caught is acted on: output stopped with
// Ctrl-S stalls a write, and a signal must still end the program.
void write_straight(std::string_view text, bool letting_signals_in = false)
{
    while (!text.empty()) {
        if (letting_signals_in) {
            act_on_caught_signals();
            if (!let_signals_in()) {
                continue;
            }
        }
        const ssize_t written = write(STDOUT_FILENO, text.data(), text.size());
        if (letting_signals_in) {
            hold_signals();
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// One byte from an input that has none yet (a pipe, a FIFO, a socket,
// another terminal), with the signals caught as on the terminal: one that
// ends the program must not lose the lines held for a file or pipe.
void wait_on_other_input()
{
    while (true) {
        act_on_caught_signals();
        const int ready = sleep_until_input(nullptr);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return;  // the wait ends rather than spin on an error
        }
        char byte = 0;
        const ssize_t got = read_letting_signals_in(&byte, 1);
        if (got >= 0 || (errno != EINTR && errno != EAGAIN)) {
            return;
        }
    }
}

// Until one key, and every byte that comes within the keyseq timeout of
// the last, has been read. Reading from the background stops the program,
// as it does any job that reads its terminal; where that cannot be (no
// shell to continue it, or SIGTTIN ignored) the read fails, and the wait
// ends.
void wait_on_terminal()
{
    bool have_key = false;
    std::timespec last_byte{};
    while (true) {
        act_on_caught_signals();
        if (in_background()) {
            // The key came before the stop that sent it here: the wait is
            // over, and a read would only stop it again.
            if (have_key) {
                return;
            }
        } else {
            prep_terminal(false);
            // From the last byte: signals coming by must not stretch it.
            std::timespec left = have_key ? keyseq_time_left(last_byte) : std::timespec{};
            const int ready = sleep_until_input(have_key ? &left : nullptr);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            // None: the key is over. An error would stay if asked again,
            // so the wait ends rather than spin. A hang-up shows as input,
            // whose read then ends the wait.
            if (ready <= 0) {
                return;
            }
        }
        std::array<unsigned char, 256> bytes{};
        const ssize_t got = read_letting_signals_in(bytes.data(), bytes.size(), in_background());
        if (got > 0) {
            have_key = true;
            last_byte = now();
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            return;
        }
    }
}

}  // namespace

void wait_for_key()
{
    const bool on_terminal = on_controlling_terminal();
    if (!on_terminal || !input_readable()) {
        write_straight(prompt);
        // /dev/null, a file, or an input that cannot be read: a look and
        // one read are all the wait does.
        if (on_terminal || (input_ready_now() && read_at_once()) || !input_readable()) {
            write_straight("\n");
            return;
        }
    }
    catch_signals();
    if (on_terminal) {
        // Set before the prompt shows, discarding what was typed before it
        // (a stray Enter, the next command), so that only a key pressed
        // after the prompt ends the wait, and none pressed after it is lost.
        if (!in_background()) {
            prep_terminal(true);
        }
        write_straight(prompt, true);
        wait_on_terminal();
    } else {
        wait_on_other_input();
    }
    restore_terminal_retrying();
    release_signals();
    // After the mask goes back: output stopped with Ctrl-S stalls this
    // write, and a signal must end the program as it would any other.
    write_straight("\n");
}
