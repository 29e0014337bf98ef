#include "platform.h"

#include "key_bytes_posix.h"
#include "signal_notes_posix.h"
#include "terminal_mode_posix.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

// POSIX shells have no "pause", so the wait is done here, the way careful
// terminal programs read one key. On the program's terminal, it waits on
// the key and on the notes of signals together (signal_notes_posix.h) and
// does all the terminal's work itself, between the two; anything else it
// reads one byte from. Nothing here allocates, so the heap holds only what
// the iterations left.

namespace {

constexpr std::string_view prompt = "Press any key to continue . . . ";
// How long the rest of a key that has begun is waited for; the bytes of a
// key come together, but may be split on the way (over a network, say).
constexpr int rest_of_key_ms = 100;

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

// A reading descriptor of the program's own for its controlling terminal,
// when that is standard input, non-blocking whatever standard input's flags
// are (they are shared with the shell and not the program's to change);
// -1 for any other input. Only the controlling terminal has a foreground
// process group for the program to be in or out of.
int open_own_terminal()
{
    if (tcgetpgrp(STDIN_FILENO) == -1) {
        return -1;
    }
    return open("/dev/tty", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// One byte, end of file or an input that cannot be read ends the wait; an
// input with nothing in it yet (non-blocking or not) is waited on.
void wait_on_input()
{
    pollfd input{STDIN_FILENO, POLLIN, 0};
    char byte = 0;
    while (true) {
        if (poll(&input, 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if ((input.revents & POLLNVAL) != 0) {
            return;
        }
        if (read(STDIN_FILENO, &byte, 1) >= 0 || (errno != EINTR && errno != EAGAIN)) {
            return;
        }
    }
}

void act_on_signals()
{
    const int ending = take_ending_signal();
    if (ending != 0) {
        give_back_mode();
        end_by(ending);
    }
    const int stop = noted_stop_signal();
    if (stop != 0) {
        give_back_mode();
        stop_by(stop);
    }
}

// Until one key, with every byte that came with it, has been read. Reading
// from the background stops the process, as it does any job that reads
// its terminal; where that cannot be (the job has no shell to continue it,
// or ignores SIGTTIN) the terminal cannot be read, and the wait ends.
void wait_on_terminal(int terminal)
{
    bool have_key = false;
    int key_state = between_keys;
    while (true) {
        act_on_signals();
        hold_key_mode();
        std::array<unsigned char, 64> bytes{};
        const ssize_t got = read(terminal, bytes.data(), bytes.size());
        if (got > 0) {
            have_key = true;
            for (const unsigned char* byte = bytes.data(); byte != bytes.data() + got; ++byte) {
                key_state = after_key_byte(key_state, *byte);
            }
            continue;
        }
        if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            return;
        }
        if (errno == EINTR) {
            continue;
        }
        int timeout = -1;
        if (have_key) {
            timeout = key_state == between_keys ? 0 : rest_of_key_ms;
        }
        std::array<pollfd, 2> sources{{{terminal, POLLIN, 0}, {note_wakeups(), POLLIN, 0}}};
        const int ready = poll(sources.data(), sources.size(), timeout);
        if (ready == 0) {
            return;  // the key is whole, and nothing more came with it
        }
        clear_note_wakeups();
    }
}

}  // namespace

void wait_for_key()
{
    write_straight(prompt.data(), prompt.size());

    const int terminal = open_own_terminal();
    if (terminal != -1 && start_noting_signals()) {
        wait_on_terminal(terminal);
        give_back_mode();
        stop_noting_signals();
    } else {
        wait_on_input();
    }
    if (terminal != -1) {
        (void)close(terminal);
    }
    write_straight("\n", 1);
}
