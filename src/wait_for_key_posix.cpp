#include "platform.h"

#include "cbreak_mode_posix.h"
#include "wait_signals_posix.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <ctime>
#include <initializer_list>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

// POSIX shells have no "pause", so the wait reads one key itself, as careful
// terminal programs do. On the controlling terminal: cbreak mode, set before
// the prompt with type-ahead discarded; the key and whatever follows within
// the keyseq timeout are read through a non-blocking descriptor of the
// terminal's own; the saved state is restored at the end. The ending
// signals and SIGCONT are caught and stay blocked but inside ppoll, read
// and write, so that none comes between the loop's look at what was caught
// and its next sleep; the loop then acts: restores the terminal and dies by
// the signal, or after SIGCONT puts cbreak mode back. A signal found with a
// handler it sends on to that handler, the terminal restored, as readline
// does. The stop signals keep their default action, blocked, and show
// through a signalfd that ppoll watches: the loop restores the terminal and
// lets the stop act. From any other input the wait is one byte, the same
// signals caught. Nothing is allocated: the heap holds what the iterations
// left.

namespace {

constexpr std::string_view prompt = "Press any key to continue . . . ";
// How long the wait goes on after the last byte for more: the rest of a key
// of several bytes (an escape sequence, a UTF-8 character) or of a paste,
// which may come in pieces. Whatever stays behind would go to the shell.
constexpr long keyseq_timeout_ns = 100'000'000;

// Whether standard input is open for reading: a write-only one (the write
// end of a pipe, `0>/dev/tty`) never polls readable, or polls readable and
// cannot be read, and can never give a key.
bool input_readable()
{
    const int flags = fcntl(STDIN_FILENO, F_GETFL);
    return flags != -1 && (flags & O_ACCMODE) != O_WRONLY;
}

// Whether standard input ends the wait at once, with a read that cannot
// block: at end of file or an error, or with a byte from a file or a device
// that can seek (/dev/null). On a pipe, socket or terminal, another reader
// may take the byte poll saw before the read, which would then block with
// no handler set.
bool input_over_now()
{
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const std::timespec no_time{};
    if (ppoll(&input, 1, &no_time, nullptr) <= 0) {
        return false;
    }
    if ((input.revents & POLLIN) != 0 && lseek(STDIN_FILENO, 0, SEEK_CUR) == -1) {
        return false;
    }
    char byte = 0;
    while (read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
    }
    return true;
}

std::timespec now()
{
    std::timespec time{};
    (void)clock_gettime(CLOCK_MONOTONIC, &time);
    return time;
}

// What is left of the keyseq timeout after a byte that came at `last_byte`;
// zero once it is over. In long arithmetic alone: a 32-bit build would
// otherwise call libgcc for a 64-bit division.
std::timespec keyseq_time_left(const std::timespec& last_byte)
{
    constexpr long ns_per_second = 1'000'000'000;
    const std::timespec current = now();
    const std::time_t seconds = current.tv_sec - last_byte.tv_sec;
    if (seconds < 0 || seconds > 1) {
        return std::timespec{};
    }
    const long gone_ns = static_cast<long>(seconds) * ns_per_second + (current.tv_nsec - last_byte.tv_nsec);
    const long left_ns = keyseq_timeout_ns - gone_ns;
    return left_ns > 0 ? std::timespec{0, left_ns} : std::timespec{};
}

// How a sleep or a read came out, compared by the caller, never through a
// stale errno: `over` (end of file, a hang-up, an error) stays if asked
// again, so the wait ends rather than spin on it.
enum class Outcome { done, interrupted, again, over };

// Sleeps until `descriptor` is ready for `events`, for `left` at most (no
// limit if null), with the signals unblocked: `interrupted` if a signal
// came, a stop signal among them; `again` once `left` has passed.
Outcome sleep_until(int descriptor, short events, const std::timespec* left, bool stops_too = false)
{
    std::array<pollfd, 2> watched{{{descriptor, events, 0}, {stop_signal_descriptor(), POLLIN, 0}}};
    const nfds_t count = watched[1].fd == -1 ? 1 : 2;
    const int ready = ppoll(watched.data(), count, left, sleep_mask(stops_too));
    if (ready < 0) {
        return errno == EINTR ? Outcome::interrupted : Outcome::over;
    }
    if (ready == 0) {
        return Outcome::again;
    }
    if (count == 2 && watched[1].revents != 0) {
        return Outcome::interrupted;
    }
    if ((watched[0].revents & events) == 0) {
        return Outcome::over;  // hung up or broken, with nothing left to read
    }
    return Outcome::done;
}

// One read with the signals unblocked: `done` once bytes came, `again` if
// another reader took them first.
Outcome read_unblocked(int descriptor, unsigned char* bytes, std::size_t size, bool stops_too)
{
    if (!unblock_signals(stops_too)) {
        return Outcome::interrupted;
    }
    const ssize_t got = read(descriptor, bytes, size);
    const int read_errno = errno;
    block_signals();
    if (got > 0) {
        return Outcome::done;
    }
    if (got < 0 && read_errno == EINTR) {
        return Outcome::interrupted;
    }
    return got < 0 && read_errno == EAGAIN ? Outcome::again : Outcome::over;
}

void restore_terminal_retrying()
{
    for (int attempt = 0; attempt < 3 && !restore_terminal(); ++attempt) {
    }
}

// Ends the program, or stops it and returns once it runs again.
void act_on_caught_signals()
{
    pass_on_signals();
    if (caught_ending_signal() != 0) {
        restore_terminal_retrying();
        end_by(caught_ending_signal());
    }
    if (pending_stop_signal() != 0) {
        (void)restore_terminal();  // if it failed, it is tried again when the wait goes on
        stop_by_pending_signal();
    }
}

// One write of what is left of `text`, past the C library's buffer, as a
// separate process would write: on a file or pipe the prompt comes before
// the buffered lines, as on Windows. False once the output is lost, which
// goes without a word.
bool write_some(std::string_view& text)
{
    const ssize_t written = write(STDOUT_FILENO, text.data(), text.size());
    if (written > 0) {
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return written > 0 || (written < 0 && errno == EINTR);
}

void write_all(std::string_view text)
{
    while (!text.empty() && write_some(text)) {
    }
}

// The prompt on the terminal, with the signals set: output stopped with
// Ctrl-S stalls it, and a signal must still end or stop the program. A
// write is made only once ppoll finds room for it. From the background the
// stop signals are let in for it: under `stty tostop` the write stops the
// program on SIGTTOU, as any job's would, until it is in front again.
void write_prompt(std::string_view text)
{
    while (!text.empty()) {
        act_on_caught_signals();
        const Outcome room = sleep_until(STDOUT_FILENO, POLLOUT, nullptr);
        if (room == Outcome::interrupted) {
            continue;
        }
        if (room != Outcome::done) {
            return;
        }
        if (!unblock_signals(in_background())) {
            continue;
        }
        const bool written = write_some(text);
        block_signals();
        if (!written) {
            return;
        }
    }
}

// One byte from an input that has none yet (a pipe, a FIFO, a socket,
// another terminal): a signal that ends the program must not lose the lines
// held for a file or pipe. The terminal is not the program's to restore,
// so a stop signal acts at once.
void wait_on_other_input()
{
    while (true) {
        act_on_caught_signals();
        const Outcome input = sleep_until(STDIN_FILENO, POLLIN, nullptr, true);
        if (input == Outcome::interrupted) {
            continue;
        }
        if (input != Outcome::done) {
            return;
        }
        unsigned char byte = 0;
        const Outcome got = read_unblocked(STDIN_FILENO, &byte, 1, true);
        if (got == Outcome::done || got == Outcome::over) {
            return;
        }
    }
}

// Cbreak mode with type-ahead thrown away, made again if a signal broke it
// off.
void prep_terminal_discarding()
{
    while (true) {
        act_on_caught_signals();
        if (in_background()) {
            return;
        }
        if (!unblock_signals()) {
            continue;
        }
        const bool made = prep_terminal(true);
        block_signals();
        if (made) {
            return;
        }
    }
}

// Until one key, and every byte that comes within the keyseq timeout of
// the last, has been read from `keys`. Reading from the background stops
// the program, as it does any job that reads its terminal; where that
// cannot be (no shell to continue it, or SIGTTIN ignored) the read fails,
// and the wait ends. `blocking`: standard input itself, which a stop must
// still reach if another reader takes the byte ppoll saw.
void wait_on_terminal(int keys, bool blocking)
{
    bool have_key = false;
    std::timespec last_byte{};
    while (true) {
        act_on_caught_signals();
        const bool background = in_background();
        if (background) {
            // The key came before the stop that sent it here: the wait is
            // over, and a read would only stop it again.
            if (have_key) {
                return;
            }
            (void)restore_terminal();  // still as set, after a SIGSTOP and bg
        } else {
            (void)prep_terminal(false);
            // From the last byte: signals coming by must not stretch it.
            std::timespec left = have_key ? keyseq_time_left(last_byte) : std::timespec{};
            const Outcome input = sleep_until(keys, POLLIN, have_key ? &left : nullptr);
            if (input == Outcome::interrupted) {
                continue;
            }
            // None within the keyseq timeout: the key is over.
            if (input != Outcome::done) {
                return;
            }
        }
        std::array<unsigned char, 256> bytes{};
        const Outcome got = read_unblocked(keys, bytes.data(), bytes.size(), background || blocking);
        if (got == Outcome::done) {
            have_key = true;
            last_byte = now();
        } else if (got == Outcome::over && (background || !in_background())) {
            return;
        }
        // `again`: another reader took what ppoll saw. `over` from a read
        // made in front that another process group has since taken: the
        // key is the foreground job's, and the next read, from the
        // background, stops the program.
    }
}

// A descriptor of the controlling terminal's own, non-blocking, at 3 or
// above; -1 if none can be had. /dev/tty first, then standard input's
// terminal reopened through /proc/self/fd/0, where a container leaves no
// /dev/tty; whichever opens must be that terminal (not a /dev/null bound
// over /dev/tty).
int open_terminal()
{
    for (const char* name : {"/dev/tty", "/proc/self/fd/0"}) {
        const int own = above_standard_streams(open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (own != -1 && tcgetpgrp(own) != -1) {
            return own;
        }
        if (own != -1) {
            (void)close(own);
        }
    }
    return -1;
}

}  // namespace

void wait_for_key()
{
    const bool on_terminal = on_controlling_terminal();
    if (!on_terminal || !input_readable()) {
        write_all(prompt);
        // /dev/null, a file, or an input that cannot be read: a look and
        // one read are all the wait does.
        if ((!on_terminal && input_over_now()) || !input_readable()) {
            write_all("\n");
            return;
        }
    }
    set_signals();
    if (on_terminal) {
        // Set before the prompt shows, discarding what was typed before it
        // (a stray Enter, the next command), so that only a key pressed
        // after the prompt ends the wait, and none pressed after it is lost.
        prep_terminal_discarding();
        write_prompt(prompt);
        // Read through a descriptor of the program's own, non-blocking: a
        // reader that shares the terminal (a pager) may take the byte ppoll
        // saw, and a blocking read would then hold the program where no
        // stop can reach it. The shell's descriptor stays as it was.
        const int own = open_terminal();
        wait_on_terminal(own == -1 ? STDIN_FILENO : own, own == -1);
        if (own != -1) {
            (void)close(own);
        }
    } else {
        wait_on_other_input();
    }
    restore_terminal_retrying();
    clear_signals();
    // After the mask goes back: output stopped with Ctrl-S stalls this
    // write, and a signal must end the program as it would any other. Left
    // out where `stty tostop` would stop the program on it instead of
    // letting it end (a key, then Ctrl-Z and bg).
    if (!background_output_stops()) {
        write_all("\n");
    }
}
