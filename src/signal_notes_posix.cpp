#include "signal_notes_posix.h"

#include "terminal_mode_posix.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "the notes are written by signal handlers");

std::atomic<int> ending_note{0};
std::atomic<int> stop_note{0};
// The stop signal whose default action the loop is about to let happen.
std::atomic<int> stopping{0};

int wakeup_read = -1;
int wakeup_write = -1;
sigset_t noting{};  // the signals given a handler here
struct sigaction stop_action {};

bool is_stop_signal(int signal_number)
{
    return signal_number == SIGTSTP || signal_number == SIGTTIN || signal_number == SIGTTOU;
}

// Linux's table: every signal not named here (the real-time ones too) ends
// the process by default. SIGKILL and SIGSTOP cannot be caught at all.
bool ends_by_default(int signal_number)
{
    switch (signal_number) {
    case SIGCHLD:
    case SIGURG:
    case SIGWINCH:
    case SIGCONT:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGKILL:
    case SIGSTOP:
        return false;
    default:
        return true;
    }
}

// Signals that a fault of the process's own raises, synchronously.
bool is_fault_signal(int signal_number)
{
    return signal_number == SIGSEGV || signal_number == SIGBUS || signal_number == SIGFPE
           || signal_number == SIGILL || signal_number == SIGTRAP || signal_number == SIGSYS;
}

void wake_loop()
{
    const char wakeup = 0;
    // A full pipe wakes the loop already, so a failed write loses nothing.
    const ssize_t written = write(wakeup_write, &wakeup, 1);
    (void)written;
}

void set_default(int signal_number)
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    (void)sigaction(signal_number, &action, nullptr);
}

void note_ending(int signal_number, siginfo_t* info, void* /*context*/)
{
    const int saved_errno = errno;
    if (is_fault_signal(signal_number) && info->si_code > 0) {
        // A real fault: returning would only meet it again. The terminal
        // goes back now, and the fault, met again with the default action,
        // ends the process as it would have.
        give_back_mode();
        set_default(signal_number);
    } else {
        ending_note = signal_number;
        wake_loop();
    }
    errno = saved_errno;
}

void note_stop(int signal_number, siginfo_t* info, void* /*context*/)
{
    const int saved_errno = errno;
    // The loop's own stop, come here because a SIGCONT cancelled it first.
    const bool own = info->si_code <= 0 && info->si_pid == getpid();
    if (!own) {
        stop_note = signal_number;
        wake_loop();
    }
    errno = saved_errno;
}

void note_continue(int /*signal_number*/, siginfo_t* /*info*/, void* /*context*/)
{
    const int saved_errno = errno;
    // As the kernel drops a stop signal still pending when SIGCONT comes,
    // a stop noted or under way is cancelled; the loop's own signal, if it
    // is still to come, then reaches note_stop instead of stopping.
    stop_note = 0;
    const int under_way = stopping;
    if (under_way != 0) {
        (void)sigaction(under_way, &stop_action, nullptr);
    }
    wake_loop();
    errno = saved_errno;
}

void note_with(int signal_number, void (*handler)(int, siginfo_t*, void*))
{
    struct sigaction found {};
    if (sigaction(signal_number, nullptr, &found) != 0 || (found.sa_flags & SA_SIGINFO) != 0
        || found.sa_handler != SIG_DFL) {
        return;
    }
    struct sigaction action {};
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO;  // no SA_RESTART: the loop's calls come back with EINTR
    sigfillset(&action.sa_mask);
    if (handler == note_stop) {
        stop_action = action;
    }
    if (sigaction(signal_number, &action, nullptr) == 0) {
        sigaddset(&noting, signal_number);
    }
}

bool make_nonblocking(int descriptor)
{
    const int flags = fcntl(descriptor, F_GETFL);
    return flags != -1 && fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != -1
           && fcntl(descriptor, F_SETFD, FD_CLOEXEC) != -1;
}

}  // namespace

bool start_noting_signals()
{
    std::array<int, 2> ends{-1, -1};
    if (pipe(ends.data()) != 0) {
        return false;
    }
    if (!make_nonblocking(ends[0]) || !make_nonblocking(ends[1])) {
        (void)close(ends[0]);
        (void)close(ends[1]);
        return false;
    }
    wakeup_read = ends[0];
    wakeup_write = ends[1];
    sigemptyset(&noting);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (ends_by_default(signal_number)) {
            note_with(signal_number, note_ending);
        } else if (is_stop_signal(signal_number)) {
            note_with(signal_number, note_stop);
        }
    }
    note_with(SIGCONT, note_continue);
    return true;
}

int note_wakeups()
{
    return wakeup_read;
}

void clear_note_wakeups()
{
    std::array<char, 64> wakeups{};
    while (read(wakeup_read, wakeups.data(), wakeups.size()) > 0) {
    }
}

int take_ending_signal()
{
    return ending_note.exchange(0);
}

int noted_stop_signal()
{
    return stop_note;
}

void stop_by(int stop_signal)
{
    // Each step allows for a SIGCONT at any moment: before the default
    // action is in place it has cleared the note, after it it puts the
    // handler back, so that the process never stops past the SIGCONT that
    // should have continued it.
    stopping = stop_signal;
    set_default(stop_signal);
    if (stop_note.exchange(0) != 0) {
        // kill, not raise: glibc's raise holds every signal back around the
        // call, and the stop signal then would drop a SIGCONT held back.
        (void)kill(getpid(), stop_signal);
    }
    (void)sigaction(stop_signal, &stop_action, nullptr);
    stopping = 0;
}

void end_by(int ending_signal)
{
    set_default(ending_signal);
    (void)raise(ending_signal);
}

void stop_noting_signals()
{
    const int stop = noted_stop_signal();
    if (stop != 0) {
        stop_by(stop);
    }
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (signal_number != SIGCONT && sigismember(&noting, signal_number) == 1) {
            set_default(signal_number);
        }
    }
    if (sigismember(&noting, SIGCONT) == 1) {
        set_default(SIGCONT);
    }
    sigemptyset(&noting);
    // What came in the last moments, now with the default action.
    const int ending = take_ending_signal();
    if (ending != 0) {
        (void)raise(ending);
    }
    const int late_stop = stop_note.exchange(0);
    if (late_stop != 0) {
        (void)kill(getpid(), late_stop);
    }
    (void)close(wakeup_read);
    (void)close(wakeup_write);
}
