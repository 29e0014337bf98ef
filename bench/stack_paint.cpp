// Linked into the program by bench/stack_depth, and only there: paints the
// stack below main before main runs, and just before the program clears
// its stale stack prints how far below the clear's start the iterations
// wrote, the lowest word that no longer holds the paint.
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace {

constexpr std::size_t painted_bytes = std::size_t{64} * 1024;
constexpr std::uintptr_t paint = static_cast<std::uintptr_t>(0x5a5a5a5a5a5a5a5aULL);
std::uintptr_t painted_bottom = 0;

[[gnu::noinline, gnu::no_sanitize_address]] void paint_below()
{
    std::uintptr_t area[painted_bytes / sizeof(std::uintptr_t)];
    volatile std::uintptr_t* const words = &area[0];
    for (std::size_t index = 0; index < painted_bytes / sizeof(std::uintptr_t); ++index) {
        words[index] = paint;
    }
    painted_bottom = reinterpret_cast<std::uintptr_t>(&area[0]);
}

}  // namespace

extern "C" {

int __real_main(int count, char** arguments, char** environment);
void __real__Z17clear_stale_stackv();

int __wrap_main(int count, char** arguments, char** environment)
{
    paint_below();
    return __real_main(count, arguments, environment);
}

[[gnu::noinline, gnu::no_sanitize_address]] void __wrap__Z17clear_stale_stackv()
{
    const auto start = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const volatile std::uintptr_t* word = reinterpret_cast<const volatile std::uintptr_t*>(painted_bottom);
    while (*word == paint) {
        ++word;
    }
    const auto deepest = reinterpret_cast<std::uintptr_t>(word);
    if (deepest == painted_bottom) {
        std::fprintf(stderr, "stack depth: past the painted %lu bytes\n",
                     static_cast<unsigned long>(painted_bytes));
    } else {
        std::fprintf(stderr, "stack depth: %lu bytes\n", static_cast<unsigned long>(start - deepest));
    }
    __real__Z17clear_stale_stackv();
}

}
