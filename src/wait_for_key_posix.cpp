#include "platform.h"

#include "signal_notes_posix.h"
#include "terminal_mode_posix.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <ctime>
#include <string_view>

#include <poll.h>
#include <sys/select.h>
#include <sys/times.h>
#include <unistd.h>

// POSIX shells have no "pause", so the wait is done here, the way careful
// terminal programs read one key. On the program's controlling terminal it
// reads standard input itself, in key mode, with the signals that end or
// stop the program caught only while it sleeps (signal_notes_posix.h), and
// does the terminal's work between sleeps; from any other input it reads
// one byte. It needs no descriptor of its own and allocates nothing, so
// the heap holds only what the iterations left.

namespace {

constexpr std::string_view prompt = "Press any key to continue . . . ";
// How long the wait goes on after the last byte of a key for more bytes:
// the rest of a key of several bytes (an escape sequence, a UTF-8
// character) or of a paste, which may come in pieces (over a network, from
// a terminal multiplexer). Whatever stays behind would go to the shell.
constexpr long rest_of_key_ms = 100;
constexpr long ns_per_second = 1'000'000'000;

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

// Whether a read of standard input returns at once: with a byte, at end
// of file, or with an error (closed, not open for reading, a directory).
// Such a wait is over before any signal could end it, and needs none of
// the care below.
bool input_ready_now()
{
    pollfd input{STDIN_FILENO, POLLIN, 0};
    return poll(&input, 1, 0) > 0;
}

// Reads the one byte that input_ready_now found; false if it has gone
// meanwhile (another reader of the same input took it), and the wait must
// go on.
bool read_at_once()
{
    char byte = 0;
    ssize_t got = 0;
    do {
        got = read(STDIN_FILENO, &byte, 1);
    } while (got < 0 && errno == EINTR);
    return got >= 0 || errno != EAGAIN;
}

// Real time in ticks of times(), from some fixed moment; differences wrap
// as they should. Not clock_gettime: its symbol version is newer than the
// rest of the C library the program uses, and each newer one costs the
// loader a check at every start, also of runs that never wait on a
// terminal.
unsigned long ticks_now()
{
    tms unused{};
    return static_cast<unsigned long>(times(&unused));
}

// What is left of the time for the rest of a key whose last byte came at
// `last_byte` (ticks_now), none once it is over. It is rounded up to whole
// ticks, with one more for the part of a tick that had passed at the byte.
std::timespec rest_of_key_left(unsigned long last_byte)
{
    const long per_second = std::max(sysconf(_SC_CLK_TCK), 1L);
    const auto ticks_allowed = static_cast<unsigned long>((rest_of_key_ms * per_second + 999) / 1000 + 1);
    const unsigned long gone = ticks_now() - last_byte;
    const unsigned long left = gone < ticks_allowed ? ticks_allowed - gone : 0;
    const auto per_second_ticks = static_cast<unsigned long>(per_second);
    return std::timespec{static_cast<std::time_t>(left / per_second_ticks),
                         static_cast<long>(left % per_second_ticks) * (ns_per_second / per_second)};
}

// Sleeps until standard input has something to read, for `left` at most
// (no limit if null), with the caught signals let in; pselect's result.
// pselect, not ppoll, for the reason ticks_now gives.
int sleep_until_input(const std::timespec* left)
{
    fd_set input{};
    FD_ZERO(&input);
    FD_SET(STDIN_FILENO, &input);
    return pselect(STDIN_FILENO + 1, &input, nullptr, nullptr, left, signals_while_waiting());
}

void restore_terminal_retrying()
{
    for (int attempt = 0; attempt < 3 && !restore_terminal(); ++attempt) {
    }
}

// Acts on what the handler caught: ends the process, or stops it and
// returns once it runs again.
void act_on_caught_signals()
{
    if (caught_ending_signal() != 0) {
        restore_terminal_retrying();
        end_by(caught_ending_signal());
    }
    if (caught_stop_signal() != 0) {
        (void)restore_terminal();  // if it failed, it is tried again when the wait goes on
        stop_by(caught_stop_signal());
    }
}

// The same one byte from an input that has none yet (a pipe, a FIFO, a
// socket, another terminal), with the signals caught as on the terminal:
// one that ends the program while it waits must not lose the lines still
// held for a file or pipe (end_by writes them out), and a stop signal
// stops it as it would any program.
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

// Until one key, and every byte that comes with it or close behind it, has
// been read. Reading from the background stops the process, as it does
// any job that reads its terminal; where that cannot be (the job has no
// shell to continue it, or ignores SIGTTIN) the terminal cannot be read,
// and the wait ends.
void wait_on_terminal()
{
    bool have_key = false;
    unsigned long last_byte = 0;  // once have_key: when its last byte came
    while (true) {
        act_on_caught_signals();
        // Waiting does not stop a job in the background, only the read does.
        if (!in_background()) {
            hold_key_mode();
            // From the last byte, not from the last wake-up: signals coming
            // by must not keep the wait going.
            std::timespec left = have_key ? rest_of_key_left(last_byte) : std::timespec{};
            const int ready = sleep_until_input(have_key ? &left : nullptr);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            // None: nothing more came in the time allowed, and the key is
            // over. An error (some systems cannot wait on a terminal) stays
            // as it is if asked again: the wait ends rather than spin on it.
            // A hang-up shows as input, whose read then ends the wait.
            if (ready <= 0) {
                return;
            }
        }
        std::array<unsigned char, 256> bytes{};
        const ssize_t got = read_letting_signals_in(bytes.data(), bytes.size());
        if (got > 0) {
            have_key = true;
            last_byte = ticks_now();
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            return;
        }
    }
}

}  // namespace

void wait_for_key()
{
    write_straight(prompt.data(), prompt.size());
    // Only the controlling terminal has a foreground process group. On any
    // other input that has something to read (/dev/null, a file), this, a
    // look at the input and the read are all the wait does.
    const bool on_terminal = tcgetpgrp(STDIN_FILENO) != -1;
    if (!on_terminal && input_ready_now() && read_at_once()) {
        write_straight("\n", 1);
        return;
    }
    catch_signals();
    if (on_terminal) {
        wait_on_terminal();
    } else {
        wait_on_other_input();
    }
    restore_terminal_retrying();
    // Before the lines, which release_signals writes out, as main would
    // after the wait.
    write_straight("\n", 1);
    release_signals();
}
