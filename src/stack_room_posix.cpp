#include "platform.h"

#include <cstdint>
#include <cstring>

#include <sys/auxv.h>
#include <sys/resource.h>

namespace {

// From this limit on, what lies above main leaves room enough below it
// (Linux gives the argument and environment strings with their pointers a
// quarter of the limit at most, and adds little else: the auxiliary vector,
// up to 8 KiB of random gap). The usual limits need none of the look-ups.
constexpr rlim_t roomy_limit = rlim_t{1024} * 1024;

// The top end of the main thread's stack; 0 if unknown. The kernel puts the
// program file's name last, below only a null pointer (its own, 8 bytes on a
// 64-bit kernel whatever the program's size), so the top is the end of the
// page that holds the name.
std::uintptr_t stack_top(std::uintptr_t page)
{
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the vector gives the address as a number
    const auto* name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (name == nullptr) {
        return 0;
    }
    const auto name_end = reinterpret_cast<std::uintptr_t>(name + std::strlen(name));
    return (name_end | (page - 1)) + 1;
}

}  // namespace

bool stack_has_room(std::size_t bytes)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_STACK, &limit) != 0) {
        return false;
    }
    if (limit.rlim_cur >= roomy_limit) {
        return true;
    }
    const std::uintptr_t page = getauxval(AT_PAGESZ);
    const std::uintptr_t top = page == 0 ? 0 : stack_top(page);
    if (top == 0) {
        return false;  // nothing below is sure
    }
    // The stack may grow to the limit's whole pages, counted from the top.
    const rlim_t reach = limit.rlim_cur / page * page;
    const std::uintptr_t lowest = top - static_cast<std::uintptr_t>(reach);
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return here > lowest && here - lowest >= bytes;
}
