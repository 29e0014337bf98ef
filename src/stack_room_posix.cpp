#include "platform.h"

#include <array>
#include <cstdint>

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// From this limit on, what lies above main cannot leave too little below
// it: Linux lets the argument and environment strings with their pointers
// take a quarter of the limit at most, and above main there is no more
// besides than 8 KiB of random gap, the auxiliary vector and the frames of
// main's callers. Below it, the room is worked out from where the stack
// ends.
constexpr rlim_t roomy_limit = rlim_t{1024} * 1024;

// The lowest address the main thread's stack may reach under `limit`; 0
// if that cannot be found. The limit counts whole pages down from the
// stack's top end, and the first thing below that end, one pointer down, is
// the name of the program file that was run, which the auxiliary vector
// points to. The vector is read from /proc and not with getauxval, which is
// newer than the rest of the C library the program uses: needing that one
// symbol's version would cost the loader a search on every start, where
// this path is only taken on a small stack.
std::uintptr_t lowest_stack_address(rlim_t limit)
{
    const int vector = open("/proc/self/auxv", O_RDONLY | O_CLOEXEC);
    if (vector == -1) {
        return 0;
    }
    std::uintptr_t file_name = 0;
    std::uintptr_t page = 0;
    std::array<std::uintptr_t, 2> entry{};  // type, value
    while (read(vector, entry.data(), sizeof entry) == static_cast<ssize_t>(sizeof entry)
           && entry[0] != AT_NULL) {
        if (entry[0] == AT_EXECFN) {
            file_name = entry[1];
        } else if (entry[0] == AT_PAGESZ) {
            page = entry[1];
        }
    }
    (void)close(vector);
    if (file_name == 0 || page == 0) {
        return 0;
    }
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the vector gives the address as a number
    const char* name_end = reinterpret_cast<const char*>(file_name);
    while (*name_end != '\0') {
        ++name_end;
    }
    const std::uintptr_t top = reinterpret_cast<std::uintptr_t>(name_end) + 1 + sizeof(void*);
    if (top <= limit) {
        return 0;
    }
    const std::uintptr_t lowest = top - limit;
    return (lowest + page - 1) / page * page;
}

}  // namespace

bool stack_has_room(std::size_t bytes)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY
        || limit.rlim_cur >= roomy_limit) {
        return true;
    }
    const std::uintptr_t lowest = lowest_stack_address(limit.rlim_cur);
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    // Unknown, or not this stack: nothing below is sure.
    return lowest != 0 && here > lowest && here - lowest >= bytes;
}
