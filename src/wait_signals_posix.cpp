#include "wait_signals_posix.h"

#include "cbreak_mode_posix.h"

#include <array>
#include <cerrno>
#include <cstdio>

#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// The signals whose default action ends a process: POSIX's, Linux's
// SIGSTKFLT and SIGPWR, the BSDs' SIGEMT (which dumps core there), and the
// real-time ones from SIGRTMIN to SIGRTMAX. Signals 32 and 33 lie below
// SIGRTMIN on glibc, which keeps them for its threads and refuses them a
// handler.
constexpr int ending_signals[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1,
    SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGSYS, SIGXFSZ,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};

constexpr int stop_signals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// Room for the handler's frame whatever is left of the stack; xsave state
// alone is some 3.4 KB on AVX-512, and MINSIGSTKSZ is no constant in glibc.
alignas(64) std::array<char, std::size_t{64} * 1024> alternate_stack;
bool alternate_stack_set = false;

// Set by the handler; read by the loop with the signals held.
volatile std::sig_atomic_t ending_caught = 0;
volatile std::sig_atomic_t woken = 0;  // any signal, since let_signals_in
volatile std::sig_atomic_t dying = 0;  // the signal end_by ends the program by

// The stop signals left pending, not caught: the kernel drops a pending
// one when SIGCONT comes, so a SIGCONT sent after the stop is never lost,
// as it would be to a stop signal the program caught and sent itself.
sigset_t stops{};
int stop_descriptor = -1;

sigset_t caught{};       // given the handler, held outside the calls that let them in
sigset_t passed_on{};    // someone else's, let through with the terminal restored first
sigset_t saved_mask{};   // the mask the program started with
sigset_t sleeping{};     // that, with SIGCONT let in and the stop signals held
sigset_t background{};   // that, with the stop signals let in too
sigset_t held{};         // the mask started with, the caught and the stop signals blocked
struct sigaction catching {};
std::array<struct sigaction, NSIG> saved_actions{};

struct sigaction& saved_action(int signal_number)
{
    return *(saved_actions.begin() + signal_number);
}

bool is_stop_signal(int signal_number)
{
    return signal_number == SIGTSTP || signal_number == SIGTTIN || signal_number == SIGTTOU;
}

void call_saved_handler(int signal_number, siginfo_t* info, void* context)
{
    const struct sigaction& saved = saved_action(signal_number);
    if ((saved.sa_flags & SA_SIGINFO) != 0) {
        saved.sa_sigaction(signal_number, info, context);
    } else if (saved.sa_handler != SIG_DFL && saved.sa_handler != SIG_IGN) {
        saved.sa_handler(signal_number);
    }
}

void set_default(int signal_number)
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    (void)sigaction(signal_number, &action, nullptr);
}

void unblock_only(int signal_number)
{
    sigset_t only{};
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    (void)sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

[[noreturn]] void die_by(int signal_number)
{
    set_default(signal_number);
    (void)kill(getpid(), signal_number);
    unblock_only(signal_number);
    _exit(128 + signal_number);  // not reached
}

void catch_signal(int signal_number, siginfo_t* info, void* context)
{
    const int saved_errno = errno;
    if (sigismember(&passed_on, signal_number) == 1) {
        (void)restore_terminal();
        call_saved_handler(signal_number, info, context);
        errno = saved_errno;
        return;
    }
    woken = 1;
    if (signal_number == SIGCONT) {
        call_saved_handler(signal_number, info, context);
    } else if (dying != 0) {
        die_by(dying);
    } else if (ending_caught == 0) {
        ending_caught = signal_number;
    }
    errno = saved_errno;
}

void take_over(int signal_number)
{
    struct sigaction& saved = saved_action(signal_number);
    if (sigaction(signal_number, nullptr, &saved) != 0) {
        return;
    }
    const bool found_default = (saved.sa_flags & SA_SIGINFO) == 0 && saved.sa_handler == SIG_DFL;
    const bool found_ignored = (saved.sa_flags & SA_SIGINFO) == 0 && saved.sa_handler == SIG_IGN;
    // SIGCONT continues the program whatever its action, and is the cue to
    // put cbreak mode back after a stop the program could not see (SIGSTOP).
    if (signal_number != SIGCONT && (found_ignored || sigismember(&saved_mask, signal_number) == 1)) {
        return;
    }
    if (is_stop_signal(signal_number) && found_default) {
        sigaddset(&stops, signal_number);
        return;
    }
    if (sigaction(signal_number, &catching, nullptr) != 0) {  // refused for the C library's own
        return;
    }
    if (found_default || signal_number == SIGCONT) {
        sigaddset(&caught, signal_number);
    } else {
        sigaddset(&passed_on, signal_number);
    }
}

void give_back(int signal_number)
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
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
        act(signal_number);
    }
    for (const int signal_number : stop_signals) {
        act(signal_number);
    }
    act(SIGCONT);
}

}  // namespace

void catch_signals()
{
    stack_t found_stack{};
    if (sigaltstack(nullptr, &found_stack) == 0 && (found_stack.ss_flags & SS_DISABLE) != 0) {
        stack_t ours{};
        ours.ss_sp = alternate_stack.data();
        ours.ss_size = alternate_stack.size();
        alternate_stack_set = sigaltstack(&ours, nullptr) == 0;
    }
    catching.sa_sigaction = catch_signal;
    // No SA_RESTART: a call the handler interrupts comes back to the loop.
    catching.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigfillset(&catching.sa_mask);
    sigemptyset(&caught);
    sigemptyset(&passed_on);
    sigemptyset(&stops);
    (void)sigprocmask(SIG_SETMASK, nullptr, &saved_mask);
    for_each_signal(take_over);
    // Without the descriptor (none to spare, a sandbox that refuses it), a
    // stop signal stops the program at once, as SIGSTOP does.
    stop_descriptor = signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);
    if (stop_descriptor == -1) {
        sigemptyset(&stops);
    }
    background = saved_mask;
    sigdelset(&background, SIGCONT);
    sleeping = background;
    for (const int signal_number : stop_signals) {
        if (sigismember(&stops, signal_number) == 1) {
            sigaddset(&sleeping, signal_number);
        }
    }
    // Held only once the handlers are in place: a signal caught before the
    // loop begins is acted on at its first look.
    (void)sigprocmask(SIG_BLOCK, &stops, nullptr);
    (void)sigprocmask(SIG_BLOCK, &caught, nullptr);
    (void)sigprocmask(SIG_SETMASK, nullptr, &held);
}

int stop_signal_descriptor()
{
    return stop_descriptor;
}

const sigset_t* sleep_mask()
{
    return &sleeping;
}

bool let_signals_in(bool stops_too)
{
    woken = 0;
    (void)sigprocmask(SIG_SETMASK, stops_too ? &background : &sleeping, nullptr);
    if (woken != 0) {
        hold_signals();
        return false;
    }
    return true;
}

void hold_signals()
{
    const int saved_errno = errno;
    (void)sigprocmask(SIG_SETMASK, &held, nullptr);
    errno = saved_errno;
}

ssize_t read_letting_signals_in(void* bytes, std::size_t size, bool stops_too)
{
    if (!let_signals_in(stops_too)) {
        errno = EINTR;
        return -1;
    }
    const ssize_t got = read(STDIN_FILENO, bytes, size);
    hold_signals();
    return got;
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

void stop_by_pending_signal()
{
    sigset_t letting_stops_in = held;
    for (const int signal_number : stop_signals) {
        sigdelset(&letting_stops_in, signal_number);
    }
    (void)sigprocmask(SIG_SETMASK, &letting_stops_in, nullptr);  // stops here, unless a SIGCONT came
    (void)sigprocmask(SIG_SETMASK, &held, nullptr);
}

void end_by(int ending_signal)
{
    dying = ending_signal;
    // The lines main would write out; the ending signals let in meanwhile
    // (see catch_signal), the stop signals and SIGCONT held, so that none
    // breaks off the write.
    sigset_t writing = saved_mask;
    for (const int signal_number : stop_signals) {
        sigaddset(&writing, signal_number);
    }
    sigaddset(&writing, SIGCONT);
    (void)sigprocmask(SIG_SETMASK, &writing, nullptr);
    (void)std::fflush(stdout);
    die_by(ending_signal);
}

void release_signals()
{
    if (ending_caught != 0) {
        end_by(ending_caught);
    }
    for_each_signal(give_back);
    if (stop_descriptor != -1) {
        (void)close(stop_descriptor);
    }
    if (alternate_stack_set) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        (void)sigaltstack(&off, nullptr);
    }
    // A stop signal still pending stops the program here, the terminal
    // restored; an ending one ends it by its default action.
    (void)sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
}
