#include "wait_signals_posix.h"

#include "cbreak_mode_posix.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <iterator>

#include <fcntl.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// The signals a terminal user or the system sends, whose default action
// ends a process. The real-time signals are left alone: nobody sends them
// to a program that waits for a key, and tools keep some for themselves.
constexpr int ending_signals[] = {
    SIGHUP, SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1, SIGSEGV,
    SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

constexpr int stop_signals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// Those whose default action does nothing: taken only to pass on a handler
// found set (a window resize's), which then runs on its own stack.
constexpr int quiet_signals[] = {SIGWINCH, SIGCHLD, SIGURG};

// For the handlers' frames whatever is left of the stack; xsave state alone
// is some 3.4 KB on AVX-512. A handler passed on with SA_ONSTACK gets the
// stack found back.
alignas(64) std::array<char, std::size_t{64} * 1024> alternate_stack;
stack_t saved_stack{};
bool stack_set = false;

// Set by the handlers; read by the loop with the signals blocked.
volatile std::sig_atomic_t ending_caught = 0;
volatile std::sig_atomic_t woken = 0;  // any signal, since unblock_signals
volatile std::sig_atomic_t dying = 0;  // the signal end_by ends the program by
volatile std::sig_atomic_t passing_on = 0;  // while a handler found set may run
std::array<volatile std::sig_atomic_t, NSIG> to_pass_on{};  // how often each came

// The stop signals keep their default action and stay pending, blocked: the
// kernel drops a pending one when SIGCONT comes, so a SIGCONT sent after
// the stop is never lost, as it would be to a stop the program sent itself.
sigset_t stops{};
int stop_descriptor = -1;

sigset_t caught{};      // with the default action: ours
sigset_t passed_on{};   // with a handler found set: sent again to it
sigset_t saved_mask{};  // the mask the program started with
sigset_t sleeping{};    // that, with SIGCONT unblocked where it is ours
sigset_t background{};  // that, with the stop signals unblocked too
sigset_t blocked{};     // the mask started with, the handled and the stop signals blocked
struct sigaction handling {};
std::array<struct sigaction, NSIG> saved_actions{};

void add_all(sigset_t& to, const sigset_t& from)
{
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (sigismember(&from, signal_number) == 1) {
            sigaddset(&to, signal_number);
        }
    }
}

struct sigaction& saved_action(int signal_number)
{
    return *(saved_actions.begin() + signal_number);
}

bool has_handler(const struct sigaction& action)
{
    return (action.sa_flags & SA_SIGINFO) != 0 || (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
}

// Whether a SIGCONT has a handler to pass on: never one blocked at start,
// which the program would not have run.
bool continue_passed_on()
{
    return has_handler(saved_action(SIGCONT)) && sigismember(&saved_mask, SIGCONT) == 0;
}

void set_default(int signal_number)
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    (void)sigaction(signal_number, &action, nullptr);
}

[[noreturn]] void die_by(int signal_number)
{
    set_default(signal_number);
    (void)kill(getpid(), signal_number);
    sigset_t only{};
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    (void)sigprocmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + signal_number);  // not reached
}

void handle_signal(int signal_number, siginfo_t* /*info*/, void* /*context*/)
{
    const int saved_errno = errno;
    woken = 1;
    if (sigismember(&passed_on, signal_number) == 1 || (signal_number == SIGCONT && continue_passed_on())) {
        ++*(to_pass_on.begin() + signal_number);
    } else if (signal_number == SIGCONT) {
        // Only the cue to put cbreak mode back.
    } else if (dying != 0) {
        die_by(dying);
    } else if (passing_on != 0) {
        // A handler found set may never return (a sanitizer's report
        // stalled on a stopped terminal), or sent this itself: the
        // program ends now, as the loop would, its lines written.
        (void)restore_terminal();
        end_by(signal_number);
    } else if (ending_caught == 0) {
        ending_caught = signal_number;
    }
    errno = saved_errno;
}

template <std::size_t count>
bool is_among(const int (&signals)[count], int signal_number)
{
    return std::find(std::begin(signals), std::end(signals), signal_number) != std::end(signals);
}

// Takes the signal as its action now is: one ignored or blocked at start
// stays so, and a handler found for it is never called. SIGCONT is the cue
// to put cbreak mode back, and continues the program whatever its action:
// found ignored, or blocked with no handler, it is still taken.
void set_handler(int signal_number)
{
    struct sigaction& saved = saved_action(signal_number);
    if (sigaction(signal_number, nullptr, &saved) != 0) {
        return;
    }
    const bool found_handler = has_handler(saved);
    if (sigismember(&saved_mask, signal_number) == 1 && (signal_number != SIGCONT || found_handler)) {
        return;
    }
    if (!found_handler && (saved.sa_handler == SIG_IGN || is_among(quiet_signals, signal_number))
        && signal_number != SIGCONT) {
        return;
    }
    if (is_among(stop_signals, signal_number) && !found_handler) {
        sigaddset(&stops, signal_number);
        return;
    }
    if (sigaction(signal_number, &handling, nullptr) != 0) {
        return;
    }
    sigaddset(found_handler && signal_number != SIGCONT ? &passed_on : &caught, signal_number);
}

void restore_handler(int signal_number)
{
    if (sigismember(&caught, signal_number) == 1 || sigismember(&passed_on, signal_number) == 1) {
        (void)sigaction(signal_number, &saved_action(signal_number), nullptr);
    }
}

void for_each_signal(void (*act)(int))
{
    for (const int signal_number : ending_signals) {
        act(signal_number);
    }
    for (const int signal_number : stop_signals) {
        act(signal_number);
    }
    for (const int signal_number : quiet_signals) {
        act(signal_number);
    }
    act(SIGCONT);
}

void set_masks()
{
    background = saved_mask;
    if (sigismember(&caught, SIGCONT) == 1) {
        sigdelset(&background, SIGCONT);
    }
    sleeping = background;
    add_all(sleeping, stops);
    blocked = sleeping;
    add_all(blocked, caught);
    add_all(blocked, passed_on);
}

// Sends the signal again with the action found set, the stack found if
// that asks for it, and the mask the program started with, so that the
// kernel runs the handler as without the wait: its mask and flags, once
// for SA_RESETHAND. Then takes the signal afresh by what the handler left
// (itself set again, the default action, ignored): a stop signal reset
// stays a stop, an ending one is then ours.
void pass_on(int signal_number)
{
    // One that came again meanwhile would merge with the one sent here.
    sigset_t pending{};
    if (sigpending(&pending) == 0 && sigismember(&pending, signal_number) == 1) {
        ++*(to_pass_on.begin() + signal_number);
    }
    const struct sigaction& found = saved_action(signal_number);
    const bool own_stack = stack_set && (found.sa_flags & SA_ONSTACK) != 0;
    (void)sigaction(signal_number, &found, nullptr);
    stack_t ours{};
    if (own_stack) {
        (void)sigaltstack(&saved_stack, &ours);
    }
    passing_on = 1;
    (void)kill(getpid(), signal_number);
    (void)sigprocmask(SIG_SETMASK, &saved_mask, nullptr);  // the handler runs here
    (void)sigprocmask(SIG_SETMASK, &blocked, nullptr);
    passing_on = 0;
    if (own_stack) {
        (void)sigaltstack(&ours, nullptr);
    }
    sigdelset(&passed_on, signal_number);
    sigdelset(&caught, signal_number);
    set_handler(signal_number);
    if (stop_descriptor == -1) {
        sigdelset(&stops, signal_number);
    } else if (sigismember(&stops, signal_number) == 1) {
        (void)signalfd(stop_descriptor, &stops, 0);
    }
    set_masks();
    (void)sigprocmask(SIG_SETMASK, &blocked, nullptr);
}

int next_to_pass_on()
{
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (*(to_pass_on.begin() + signal_number) > 0) {
            return signal_number;
        }
    }
    return 0;
}

}  // namespace

int above_standard_streams(int descriptor)
{
    if (descriptor == -1 || descriptor > STDERR_FILENO) {
        return descriptor;
    }
    const int moved = fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    (void)close(descriptor);
    return moved;
}

void set_signals()
{
    // Ours whatever was set before main: one found may be too small for
    // these frames (older headers' MINSIGSTKSZ of 2 KiB).
    stack_t ours{};
    ours.ss_sp = alternate_stack.data();
    ours.ss_size = alternate_stack.size();
    stack_set = sigaltstack(&ours, &saved_stack) == 0;
    handling.sa_sigaction = handle_signal;
    // No SA_RESTART: a call the handler interrupts comes back to the loop.
    handling.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigfillset(&handling.sa_mask);
    sigemptyset(&caught);
    sigemptyset(&passed_on);
    sigemptyset(&stops);
    (void)sigprocmask(SIG_SETMASK, nullptr, &saved_mask);
    for_each_signal(set_handler);
    // Without the descriptor (none to spare, a sandbox that refuses it), a
    // stop signal stops the program at once, as SIGSTOP does.
    stop_descriptor = above_standard_streams(signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC));
    if (stop_descriptor == -1) {
        sigemptyset(&stops);
    }
    // Blocked only once the handlers are in place: a signal caught before
    // the loop begins is acted on at its first look.
    set_masks();
    (void)sigprocmask(SIG_SETMASK, &blocked, nullptr);
}

int stop_signal_descriptor()
{
    return stop_descriptor;
}

const sigset_t* sleep_mask(bool stops_too)
{
    return stops_too ? &background : &sleeping;
}

bool unblock_signals(bool stops_too)
{
    woken = 0;
    (void)sigprocmask(SIG_SETMASK, sleep_mask(stops_too), nullptr);
    if (woken != 0) {
        block_signals();
        return false;
    }
    return true;
}

void block_signals()
{
    const int saved_errno = errno;
    (void)sigprocmask(SIG_SETMASK, &blocked, nullptr);
    errno = saved_errno;
}

int caught_ending_signal()
{
    return ending_caught;
}

int pending_stop_signal()
{
    sigset_t pending{};
    (void)sigpending(&pending);
    for (const int signal_number : stop_signals) {
        if (sigismember(&stops, signal_number) == 1 && sigismember(&pending, signal_number) == 1) {
            return signal_number;
        }
    }
    return 0;
}

void pass_on_signals()
{
    bool restored = false;
    // From the first again after each: one may come while a handler runs.
    for (int signal_number = next_to_pass_on(); signal_number != 0; signal_number = next_to_pass_on()) {
        --*(to_pass_on.begin() + signal_number);
        if (sigismember(&passed_on, signal_number) == 0 && (signal_number != SIGCONT || !continue_passed_on())) {
            // Reset by an earlier call: sent to what takes it now.
            (void)kill(getpid(), signal_number);
            continue;
        }
        if (!restored) {
            (void)restore_terminal();
            restored = true;
        }
        pass_on(signal_number);
    }
}

void stop_by_pending_signal()
{
    sigset_t stops_in = blocked;
    for (const int signal_number : stop_signals) {
        sigdelset(&stops_in, signal_number);
    }
    (void)sigprocmask(SIG_SETMASK, &stops_in, nullptr);  // stops here, unless a SIGCONT came
    (void)sigprocmask(SIG_SETMASK, &blocked, nullptr);
}

void end_by(int ending_signal)
{
    dying = ending_signal;
    // The lines main would write out, the ending signals unblocked (see
    // handle_signal), the stop signals and SIGCONT blocked, so that none
    // breaks off the write.
    sigset_t writing = saved_mask;
    add_all(writing, stops);
    sigaddset(&writing, SIGCONT);
    (void)sigprocmask(SIG_SETMASK, &writing, nullptr);
    (void)std::fflush(stdout);
    die_by(ending_signal);
}

void clear_signals()
{
    // One more look: a signal that came with the end of the wait (the
    // SIGHUP of a hang-up) is caught, and ends the program with its lines.
    if (unblock_signals()) {
        block_signals();
    }
    pass_on_signals();
    if (ending_caught != 0) {
        end_by(ending_caught);
    }
    for_each_signal(restore_handler);
    if (stop_descriptor != -1) {
        (void)close(stop_descriptor);
    }
    if (stack_set) {
        (void)sigaltstack(&saved_stack, nullptr);
    }
    // A stop signal still pending stops the program here, the terminal
    // restored; an ending one ends it by its default action.
    (void)sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
}
