// Preloaded into the program: delivers a chosen signal at a chosen call,
// so that a window of a few instructions becomes a case a test hits every
// time. Counts the program's own calls of read, write, sigprocmask,
// tcsetattr, ppoll and kill (the C library's internal calls do not come
// through here) as events numbered from 1.
//
//   BLOCKLEAK_SIGNAL_LOG=FILE        appends a line an event:
//                                    "NUMBER NAME DETAIL"
//   BLOCKLEAK_SIGNAL_AT="N SIG WHEN" at event N sends signal SIG to the
//                                    process "before" the call, "after"
//                                    it, or "stall": before it, then waits
//                                    as a write to a stopped terminal
//                                    does, until a handler has run; or,
//                                    with "suspend", suspends the
//                                    terminal's output before the call, as
//                                    Ctrl-S does, and sends nothing; with
//                                    "steal", takes the terminal's input
//                                    before the call, as another reader
//                                    would.
//   BLOCKLEAK_HANDLER="SIG HOW [FLAG...]"
//                                    installs a handler for SIG before
//                                    main, as another library might: HOW
//                                    "plain", "resethand" (SA_RESETHAND),
//                                    "siginfo" (SA_SIGINFO), "stall" (never
//                                    returns), "reraise" (SIG_DFL, then
//                                    raises SIG), "reinstall" (sets itself
//                                    again with signal()), "curses" (as
//                                    curses does for SIGTSTP: SIG_DFL,
//                                    SIG unblocked and sent, then itself
//                                    set again) or "raise-term" (raises
//                                    SIGTERM); FLAG "mask" (SIGQUIT and
//                                    SIGUSR2 in its mask), "nodefer" or
//                                    "onstack". Each call appends "0
//                                    handler SIG" to the log, then "0 mask
//                                    LIST" (the signals blocked as it runs,
//                                    numbers joined by commas, or "none"),
//                                    "0 stack alternate SIZE" or "0 stack
//                                    main", and on a terminal "0 terminal
//                                    line" or "0 terminal cbreak", the
//                                    mode it found. The mask the program
//                                    starts with is logged before main, as
//                                    "0 start-mask LIST".
//   BLOCKLEAK_BLOCK=SIG              blocks SIG before main.
//   BLOCKLEAK_ALTSTACK=BYTES         sets an alternate signal stack of
//                                    BYTES (8192 at most) before main.
//   BLOCKLEAK_NO_SIGNALFD=1          refuses signalfd (ENOSYS), as a
//                                    sandbox may.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

namespace {

template <typename Function>
Function next_definition(const char* name)
{
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): dlsym gives a data pointer
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

ssize_t real_write(int descriptor, const void* bytes, std::size_t size)
{
    static auto* const next = next_definition<ssize_t (*)(int, const void*, std::size_t)>("write");
    return next(descriptor, bytes, size);
}

int real_kill(pid_t pid, int signal_number)
{
    static auto* const next = next_definition<int (*)(pid_t, int)>("kill");
    return next(pid, signal_number);
}

// Queued rather than killed, so that the program does not take it for a
// signal it sent itself.
void send_chosen(int signal_number)
{
    (void)sigqueue(getpid(), signal_number, sigval{});
}

int real_sigprocmask(int how, const sigset_t* set, sigset_t* old)
{
    static auto* const next = next_definition<int (*)(int, const sigset_t*, sigset_t*)>("sigprocmask");
    return next(how, set, old);
}

int event_count = 0;

enum class When { none, before, after, stall, suspend, steal };

struct Chosen {
    int event = 0;
    int signal_number = 0;
    When when = When::none;
};

Chosen chosen()
{
    Chosen wanted{};
    const char* setting = std::getenv("BLOCKLEAK_SIGNAL_AT");
    if (setting == nullptr) {
        return wanted;
    }
    char* end = nullptr;
    wanted.event = static_cast<int>(std::strtol(setting, &end, 10));
    wanted.signal_number = static_cast<int>(std::strtol(end, &end, 10));
    while (*end == ' ') {
        ++end;
    }
    wanted.when = std::strcmp(end, "before") == 0  ? When::before
                  : std::strcmp(end, "after") == 0 ? When::after
                  : std::strcmp(end, "stall") == 0   ? When::stall
                  : std::strcmp(end, "suspend") == 0 ? When::suspend
                  : std::strcmp(end, "steal") == 0   ? When::steal
                                                     : When::none;
    return wanted;
}

void log_event(int number, const char* name, const char* detail)
{
    const char* path = std::getenv("BLOCKLEAK_SIGNAL_LOG");
    if (path == nullptr) {
        return;
    }
    char line[160];
    const int size = std::snprintf(line, sizeof line, "%d %s %s\n", number, name, detail);
    const int log = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log != -1 && size > 0) {
        (void)real_write(log, line, static_cast<std::size_t>(size));
        (void)close(log);
    }
}

enum class Then { call, call_then_send, interrupted };

// Counts one event, and says what the call does next.
Then before_call(const char* name, const char* detail)
{
    const int saved_errno = errno;
    const int number = ++event_count;
    log_event(number, name, detail);
    static const Chosen wanted = chosen();
    Then then = Then::call;
    if (number == wanted.event && wanted.when == When::before) {
        send_chosen(wanted.signal_number);
    } else if (number == wanted.event && wanted.when == When::after) {
        then = Then::call_then_send;
    } else if (number == wanted.event && wanted.when == When::steal) {
        (void)tcflush(STDIN_FILENO, TCIFLUSH);  // as another reader of the terminal would
    } else if (number == wanted.event && wanted.when == When::suspend) {
        (void)tcflow(STDOUT_FILENO, TCOOFF);  // as Ctrl-S would; no signal sent
    } else if (number == wanted.event && wanted.when == When::stall) {
        // Sent while everything is held, then waited for with the mask the
        // program has: if that holds it too, the stall never ends.
        sigset_t all{};
        sigset_t current{};
        sigfillset(&all);
        (void)real_sigprocmask(SIG_SETMASK, &all, &current);
        send_chosen(wanted.signal_number);
        (void)sigsuspend(&current);
        (void)real_sigprocmask(SIG_SETMASK, &current, nullptr);
        then = Then::interrupted;
    }
    errno = saved_errno;
    return then;
}

void after_call(Then then)
{
    if (then == Then::call_then_send) {
        const int saved_errno = errno;
        send_chosen(chosen().signal_number);
        errno = saved_errno;
    }
}

// Makes `call` one event named `name`: the chosen signal around it, or in
// its place a call broken off before it did anything.
template <typename Call>
auto around(const char* name, const char* detail, Call call) -> decltype(call())
{
    const Then then = before_call(name, detail);
    if (then == Then::interrupted) {
        errno = EINTR;
        return -1;
    }
    const auto result = call();
    after_call(then);
    return result;
}

// The signals blocked now, 1 to 31, as "3,10,12", or "none".
void log_mask(const char* name)
{
    sigset_t current{};
    (void)real_sigprocmask(SIG_BLOCK, nullptr, &current);
    char list[128] = "none";
    std::size_t used = 0;
    for (int signal_number = 1; signal_number < 32; ++signal_number) {
        if (sigismember(&current, signal_number) == 1 && used + 4 < sizeof list) {
            const int size = std::snprintf(&list[used], sizeof list - used, "%s%d", used == 0 ? "" : ",",
                                           signal_number);
            used += size > 0 ? static_cast<std::size_t>(size) : 0;
        }
    }
    log_event(0, name, list);
}

void note_handler_call(int signal_number)
{
    const int saved_errno = errno;
    char line[32];
    const int size = std::snprintf(line, sizeof line, "%d", signal_number);
    if (size > 0) {
        log_event(0, "handler", line);
    }
    log_mask("mask");
    // Which stack it runs on: an alternate one, and how large, or the main.
    stack_t stack{};
    char stack_detail[48] = "main";
    if (sigaltstack(nullptr, &stack) == 0 && (stack.ss_flags & SS_ONSTACK) != 0) {
        (void)std::snprintf(stack_detail, sizeof stack_detail, "alternate %zu", stack.ss_size);
    }
    log_event(0, "stack", stack_detail);
    // How the handler found the terminal: restored, or in cbreak mode.
    termios mode{};
    if (tcgetattr(STDIN_FILENO, &mode) == 0) {
        log_event(0, "terminal", (mode.c_lflag & ICANON) != 0 ? "line" : "cbreak");
    }
    errno = saved_errno;
}

void note_call_with_info(int signal_number, siginfo_t* /*info*/, void* /*context*/)
{
    note_handler_call(signal_number);
}

// Waits in the handler for ever, as a sanitizer's report does on a stopped
// terminal: only a signal the handler's mask lets in can end the program.
void note_call_then_stall(int signal_number)
{
    note_handler_call(signal_number);
    while (true) {
        (void)pause();
    }
}

// Cleans up, then lets the default action end the process, as many
// programs' SIGINT and SIGTERM handlers do.
void note_call_then_reraise(int signal_number)
{
    note_handler_call(signal_number);
    (void)signal(signal_number, SIG_DFL);
    (void)raise(signal_number);
}

// Sets itself again, as a handler written for System V's signal() does.
void note_call_then_reinstall(int signal_number)
{
    note_handler_call(signal_number);
    (void)signal(signal_number, note_call_then_reinstall);
}

// Stops the process by the default action, and sets itself again once
// continued, as curses' SIGTSTP handler does.
void note_call_then_stop(int signal_number)
{
    const int saved_errno = errno;
    note_handler_call(signal_number);
    (void)signal(signal_number, SIG_DFL);
    sigset_t only{};
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigset_t before{};
    (void)real_sigprocmask(SIG_UNBLOCK, &only, &before);
    (void)real_kill(getpid(), signal_number);
    (void)real_sigprocmask(SIG_SETMASK, &before, nullptr);
    (void)signal(signal_number, note_call_then_stop);
    errno = saved_errno;
}

void note_call_then_raise_term(int signal_number)
{
    note_handler_call(signal_number);
    (void)raise(SIGTERM);
}

struct sigaction chosen_action(const char* how)
{
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = note_handler_call;
    const auto is = [how](const char* word) {
        const std::size_t length = std::strlen(word);
        return std::strncmp(how, word, length) == 0 && (how[length] == ' ' || how[length] == '\0');
    };
    if (is("resethand")) {
        action.sa_flags = SA_RESETHAND;
    } else if (is("siginfo")) {
        action.sa_sigaction = note_call_with_info;
        action.sa_flags = SA_SIGINFO;
    } else if (is("stall")) {
        action.sa_handler = note_call_then_stall;
    } else if (is("reraise")) {
        action.sa_handler = note_call_then_reraise;
    } else if (is("reinstall")) {
        action.sa_handler = note_call_then_reinstall;
    } else if (is("curses")) {
        action.sa_handler = note_call_then_stop;
    } else if (is("raise-term")) {
        action.sa_handler = note_call_then_raise_term;
    }
    if (std::strstr(how, " mask") != nullptr) {
        sigaddset(&action.sa_mask, SIGQUIT);
        sigaddset(&action.sa_mask, SIGUSR2);
    }
    if (std::strstr(how, " nodefer") != nullptr) {
        action.sa_flags |= SA_NODEFER;
    }
    if (std::strstr(how, " onstack") != nullptr) {
        action.sa_flags |= SA_ONSTACK;
    }
    return action;
}

// cppcheck-suppress unusedFunction ; run by the loader
[[gnu::constructor]] void install_handler_and_stack()
{
    const char* blocked = std::getenv("BLOCKLEAK_BLOCK");
    if (blocked != nullptr) {
        sigset_t only{};
        sigemptyset(&only);
        sigaddset(&only, static_cast<int>(std::strtol(blocked, nullptr, 10)));
        (void)real_sigprocmask(SIG_BLOCK, &only, nullptr);
    }
    log_mask("start-mask");
    const char* setting = std::getenv("BLOCKLEAK_HANDLER");
    if (setting != nullptr) {
        char* end = nullptr;
        const int signal_number = static_cast<int>(std::strtol(setting, &end, 10));
        while (*end == ' ') {
            ++end;
        }
        const struct sigaction action = chosen_action(end);
        (void)sigaction(signal_number, &action, nullptr);
    }
    const char* stack_size = std::getenv("BLOCKLEAK_ALTSTACK");
    if (stack_size != nullptr) {
        static char small_stack[8192];
        stack_t stack{};
        stack.ss_sp = &small_stack[0];
        stack.ss_size = std::strtoul(stack_size, nullptr, 10);
        (void)sigaltstack(&stack, nullptr);
    }
}

}  // namespace

extern "C" {

int signalfd(int descriptor, const sigset_t* mask, int flags)
{
    if (std::getenv("BLOCKLEAK_NO_SIGNALFD") != nullptr) {
        errno = ENOSYS;
        return -1;
    }
    static auto* const next = next_definition<int (*)(int, const sigset_t*, int)>("signalfd");
    return next(descriptor, mask, flags);
}

ssize_t read(int descriptor, void* bytes, std::size_t size)
{
    static auto* const next = next_definition<ssize_t (*)(int, void*, std::size_t)>("read");
    char detail[32];
    (void)std::snprintf(detail, sizeof detail, "%d", descriptor);
    return around("read", detail, [&] { return next(descriptor, bytes, size); });
}

ssize_t write(int descriptor, const void* bytes, std::size_t size)
{
    char detail[32];
    (void)std::snprintf(detail, sizeof detail, "%d %zu", descriptor, size);
    return around("write", detail, [&] { return real_write(descriptor, bytes, size); });
}

int sigprocmask(int how, const sigset_t* set, sigset_t* old)
{
    // What the mask after the call does with SIGTERM and SIGTSTP:
    // "open" or "held", then "stops-in" or "stops-held".
    sigset_t after{};
    (void)real_sigprocmask(SIG_SETMASK, nullptr, &after);
    if (set != nullptr && how == SIG_SETMASK) {
        after = *set;
    } else if (set != nullptr) {
        for (const int signal_number : {SIGTERM, SIGTSTP}) {
            if (sigismember(set, signal_number) == 1) {
                (void)(how == SIG_BLOCK ? sigaddset(&after, signal_number) : sigdelset(&after, signal_number));
            }
        }
    }
    char detail[32];
    (void)std::snprintf(detail, sizeof detail, "%s %s", sigismember(&after, SIGTERM) == 1 ? "held" : "open",
                        sigismember(&after, SIGTSTP) == 1 ? "stops-held" : "stops-in");
    return around("sigprocmask", detail, [&] { return real_sigprocmask(how, set, old); });
}

int tcsetattr(int descriptor, int actions, const termios* mode)
{
    static auto* const next = next_definition<int (*)(int, int, const termios*)>("tcsetattr");
    return around("tcsetattr", actions == TCSAFLUSH ? "flush" : "now",
                  [&] { return next(descriptor, actions, mode); });
}

int ppoll(pollfd* descriptors, nfds_t count, const timespec* timeout, const sigset_t* mask)
{
    static auto* const next = next_definition<int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*)>("ppoll");
    return around("ppoll", timeout == nullptr ? "unbounded" : "bounded",
                  [&] { return next(descriptors, count, timeout, mask); });
}

int kill(pid_t pid, int signal_number)
{
    char detail[32];
    (void)std::snprintf(detail, sizeof detail, "%d", signal_number);
    return around("kill", detail, [&] { return real_kill(pid, signal_number); });
}

}  // extern "C"
