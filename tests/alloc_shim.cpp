// Preloaded into the program by the allocation tests. It records every
// allocation and release on the program's standard output, in the order
// they happen, marked "own" when the call comes from the program's code and
// "lib" when it comes from a library; on request it makes the program's own
// allocations of one size fail as glibc's do (null, errno ENOMEM), leaves
// a copy of each block's address as deep in the dead stack as a detector's
// hook would, or hides where the stack ends (getauxval's AT_EXECFN). It
// must not allocate itself, so it formats by hand and writes with write(2).

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace {

std::uintptr_t program_begin = 0;
std::uintptr_t program_end = 0;
bool tracing = false;
std::size_t fail_size = 0;     // BLOCKLEAK_FAIL=SIZE[:NTH]
unsigned long fail_nth = 0;    // 0: every allocation of that size
unsigned long seen_of_size = 0;
std::size_t stale_depth = 0;   // BLOCKLEAK_STALE_DEPTH=BYTES
bool hide_stack_top = false;   // BLOCKLEAK_HIDE_STACK_TOP

int find_program(dl_phdr_info* info, std::size_t /*size*/, void* /*data*/)
{
    // The first object listed is the program itself.
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) != 0) {
            program_begin = info->dlpi_addr + segment.p_vaddr;
            program_end = program_begin + segment.p_memsz;
        }
    }
    return 1;
}

unsigned long parse_number(const char*& text)
{
    unsigned long value = 0;
    while (*text >= '0' && *text <= '9') {
        value = value * 10 + static_cast<unsigned long>(*text++ - '0');
    }
    return value;
}

// cppcheck-suppress unusedFunction ; run by the loader
[[gnu::constructor]] void start_tracing()
{
    dl_iterate_phdr(find_program, nullptr);
    if (const char* fail = std::getenv("BLOCKLEAK_FAIL")) {
        fail_size = parse_number(fail);
        if (*fail == ':') {
            fail_nth = parse_number(++fail);
        }
    }
    if (const char* depth = std::getenv("BLOCKLEAK_STALE_DEPTH")) {
        stale_depth = parse_number(depth);
    }
    tracing = std::getenv("BLOCKLEAK_TRACE") != nullptr;
    hide_stack_top = std::getenv("BLOCKLEAK_HIDE_STACK_TOP") != nullptr;
}

bool from_program(const void* caller)
{
    const auto address = reinterpret_cast<std::uintptr_t>(caller);
    return address >= program_begin && address < program_end;
}

char* put_text(char* out, const char* text)
{
    while (*text != '\0') {
        *out++ = *text++;
    }
    return out;
}

char* put_hex(char* out, std::uintptr_t value)
{
    char digits[2 * sizeof value];
    int count = 0;
    do {
        digits[count++] = "0123456789abcdef"[value & 0xfU];
        value >>= 4U;
    } while (value != 0);
    out = put_text(out, "0x");
    while (count > 0) {
        *out++ = digits[--count];
    }
    return out;
}

void record(const char* what, std::size_t size, const void* block, const void* caller)
{
    if (!tracing) {
        return;
    }
    char line[128];
    char* out = put_text(line, "@@ ");
    out = put_text(out, what);
    *out++ = ' ';
    out = put_hex(out, size);
    *out++ = ' ';
    out = put_hex(out, reinterpret_cast<std::uintptr_t>(block));
    out = put_text(out, from_program(caller) ? " own\n" : " lib\n");
    const ssize_t written = write(STDOUT_FILENO, line, static_cast<std::size_t>(out - line));
    (void)written;  // nowhere to report a lost record
}

bool should_fail(std::size_t size, const void* caller)
{
    if (fail_size == 0 || size != fail_size || !from_program(caller)) {
        return false;
    }
    ++seen_of_size;
    return fail_nth == 0 || seen_of_size == fail_nth;
}

// Writes `block` at the bottom of a frame `depth` bytes deep, where it stays
// once the call returns, as copies stay in a detector's dead frames.
[[gnu::noinline]] void leave_stale_copy(void* block, std::size_t depth)
{
    auto* volatile* const bottom = static_cast<void* volatile*>(__builtin_alloca(depth));
    *bottom = block;
}

}  // namespace

extern "C" {

void* malloc(std::size_t size)
{
    const void* caller = __builtin_return_address(0);
    void* block = nullptr;
    if (should_fail(size, caller)) {
        errno = ENOMEM;
    } else {
        block = __libc_malloc(size);
    }
    if (stale_depth != 0 && from_program(caller)) {
        leave_stale_copy(block, stale_depth);
    }
    record("malloc", size, block, caller);
    return block;
}

void* calloc(std::size_t count, std::size_t size)
{
    void* block = __libc_calloc(count, size);
    record("calloc", count * size, block, __builtin_return_address(0));
    return block;
}

void* realloc(void* old_block, std::size_t size)
{
    void* block = __libc_realloc(old_block, size);
    record("realloc", size, block, __builtin_return_address(0));
    return block;
}

void* memalign(std::size_t alignment, std::size_t size)
{
    void* block = __libc_memalign(alignment, size);
    record("memalign", size, block, __builtin_return_address(0));
    return block;
}

void* aligned_alloc(std::size_t alignment, std::size_t size)
{
    void* block = __libc_memalign(alignment, size);
    record("aligned_alloc", size, block, __builtin_return_address(0));
    return block;
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size)
{
    *result = __libc_memalign(alignment, size);
    record("posix_memalign", size, *result, __builtin_return_address(0));
    return *result == nullptr ? 12 : 0;
}

void free(void* block)
{
    record("free", 0, block, __builtin_return_address(0));
    __libc_free(block);
}

unsigned long getauxval(unsigned long type)
{
    using Getauxval = unsigned long (*)(unsigned long);
    static const auto real = reinterpret_cast<Getauxval>(dlsym(RTLD_NEXT, "getauxval"));
    return hide_stack_top && type == AT_EXECFN ? 0 : real(type);
}

}
