#include "signal_notes_posix.h"

#include <cerrno>
#include <cstdio>

#include <unistd.h>

namespace {

// The signals whose default action ends a process, as POSIX lists them;
// the real-time ones are added from SIGRTMIN to SIGRTMAX. SIGPOLL is an
// XSI option; SIGSTKFLT and SIGPWR are Linux's, where they end a process
// too. The BSDs' own extra signals are ignored by default and stay out.
// Signals 32 and 33 lie below SIGRTMIN on glibc, which keeps them for its
// threads and refuses them a handler: for this program they are like
// SIGKILL.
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
};

constexpr int stop_signals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// Written by the handler, read by the loop while the signals are blocked,
// so never both at once; stop_by alone reads stop_caught with SIGCONT let
// in, and allows for it.
volatile std::sig_atomic_t ending_caught = 0;
volatile std::sig_atomic_t stop_caught = 0;
volatile std::sig_atomic_t woken = 0;  // any signal at all, since read_letting_signals_in began
// The stop signal whose default action stop_by is about to let happen.
volatile std::sig_atomic_t stopping = 0;

sigset_t caught{};         // the signals given the handler
sigset_t while_waiting{};  // the mask the program started with
sigset_t while_working{};  // that, with the caught signals blocked
struct sigaction catching {};
struct sigaction found_continue {};

bool is_stop_signal(int signal_number)
{
    return signal_number == SIGTSTP || signal_number == SIGTTIN || signal_number == SIGTTOU;
}

void pass_on_continue(int signal_number, siginfo_t* info, void* context)
{
    if ((found_continue.sa_flags & SA_SIGINFO) != 0) {
        found_continue.sa_sigaction(signal_number, info, context);
    } else if (found_continue.sa_handler != SIG_DFL && found_continue.sa_handler != SIG_IGN) {
        found_continue.sa_handler(signal_number);
    }
}

void catch_signal(int signal_number, siginfo_t* info, void* context)
{
    const int saved_errno = errno;
    woken = 1;
    if (signal_number == SIGCONT) {
        // As the kernel drops a stop signal still pending when SIGCONT comes,
        // a stop caught and not yet acted on is cancelled. A stop under way
        // in stop_by gets the handler back, so that its own signal, if it is
        // still to come, is caught instead of stopping the process past the
        // SIGCONT that should have continued it.
        stop_caught = 0;
        if (stopping != 0) {
            (void)sigaction(stopping, &catching, nullptr);
        }
        pass_on_continue(signal_number, info, context);
    } else if (is_stop_signal(signal_number)) {
        // stop_by's own signal, caught because a SIGCONT cancelled it.
        const bool own = info->si_code == SI_USER && info->si_pid == getpid();
        if (!own) {
            stop_caught = signal_number;
        }
    } else if (ending_caught == 0) {
        ending_caught = signal_number;  // the first one ends the process, as without the wait
    }
    errno = saved_errno;
}

void set_default(int signal_number)
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    (void)sigaction(signal_number, &action, nullptr);
}

// Takes `signal_number` over if its action is still the default one;
// SIGCONT always, see below.
void catch_if_default(int signal_number)
{
    struct sigaction found {};
    if (signal_number == SIGCONT) {
        // SIGCONT is the loop's wake-up after a stop it could not see coming
        // (SIGSTOP): whatever the shell did to the terminal meanwhile, key
        // mode must be set again. It continues the process whatever its
        // action, so it is taken over also when found ignored, and a handler
        // found there is called on.
        if (sigaction(SIGCONT, &catching, &found_continue) == 0) {
            sigaddset(&caught, SIGCONT);
        }
        return;
    }
    if (sigaction(signal_number, nullptr, &found) != 0 || (found.sa_flags & SA_SIGINFO) != 0
        || found.sa_handler != SIG_DFL) {
        return;
    }
    if (sigaction(signal_number, &catching, nullptr) == 0) {  // refused for the C library's own
        sigaddset(&caught, signal_number);
    }
}

void give_back(int signal_number)
{
    if (sigismember(&caught, signal_number) != 1) {
        return;
    }
    if (signal_number == SIGCONT) {
        (void)sigaction(SIGCONT, &found_continue, nullptr);
    } else {
        set_default(signal_number);
    }
}

// Calls `act` for every signal the wait may take over.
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

void unblock_only(int signal_number)
{
    sigset_t only{};
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    (void)sigprocmask(SIG_UNBLOCK, &only, nullptr);
}

}  // namespace

void catch_signals()
{
    catching.sa_sigaction = catch_signal;
    catching.sa_flags = SA_SIGINFO;  // no SA_RESTART: a read the handler interrupts comes back
    sigfillset(&catching.sa_mask);
    sigemptyset(&caught);
    for_each_signal(catch_if_default);
    // Blocked only after the handlers are in place: a signal caught before
    // the loop begins is acted on at its first look.
    (void)sigprocmask(SIG_BLOCK, &caught, &while_waiting);
    (void)sigprocmask(SIG_SETMASK, nullptr, &while_working);
}

const sigset_t* signals_while_waiting()
{
    return &while_waiting;
}

ssize_t read_letting_signals_in(void* bytes, std::size_t size)
{
    woken = 0;
    (void)sigprocmask(SIG_SETMASK, &while_waiting, nullptr);
    ssize_t got = -1;
    errno = EINTR;
    // A signal held back until the mask opened runs its handler before this
    // test, and the loop acts on it before the read, which might wait. Only
    // the few instructions between the test and the call remain.
    if (woken == 0) {
        got = read(STDIN_FILENO, bytes, size);
    }
    const int saved_errno = errno;
    (void)sigprocmask(SIG_SETMASK, &while_working, nullptr);
    errno = saved_errno;
    return got;
}

int caught_ending_signal()
{
    return ending_caught;
}

int caught_stop_signal()
{
    return stop_caught;
}

void stop_by(int stop_signal)
{
    stopping = stop_signal;
    set_default(stop_signal);
    // A SIGCONT that came after the stop was caught cancels it here; one
    // that comes later puts the handler back (see catch_signal), or, once
    // the stop signal is pending, has the kernel drop it.
    unblock_only(SIGCONT);
    if (stop_caught != 0) {
        stop_caught = 0;
        // kill, not raise: glibc's raise holds every signal back around the
        // call, and a SIGCONT held back there would be dropped by the stop
        // signal, which then stops the process past it.
        (void)kill(getpid(), stop_signal);
    }
    unblock_only(stop_signal);  // stops here, and runs on once continued
    (void)sigprocmask(SIG_SETMASK, &while_working, nullptr);
    (void)sigaction(stop_signal, &catching, nullptr);
    stopping = 0;
}

void end_by(int ending_signal)
{
    set_default(ending_signal);
    // main, which would write out the lines, does not get to when a signal
    // ends the process; on a file or pipe they would be lost. All streams,
    // as in main: the program names none of the C library's.
    (void)std::fflush(nullptr);
    (void)raise(ending_signal);
    // Only this one: another ending signal pending with a lower number
    // would otherwise be delivered first, and the first one caught must win.
    unblock_only(ending_signal);
    _exit(128 + ending_signal);  // not reached: the signal has ended the process
}

void release_signals()
{
    if (ending_caught != 0) {  // caught in the last read
        end_by(ending_caught);
    }
    for_each_signal(give_back);
    if (stop_caught != 0) {
        (void)kill(getpid(), stop_caught);  // held, with its default action, until the mask goes back
    }
    // What came since the loop last looked acts, with its default action,
    // as the mask goes back; one that ends the process would lose the lines.
    (void)std::fflush(nullptr);
    (void)sigprocmask(SIG_SETMASK, &while_waiting, nullptr);
}
