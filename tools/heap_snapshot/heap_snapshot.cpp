// A user tool for the Windows exe: a live heap snapshot of the program while
// it waits in pause, the way a Windows heap tool takes one.
//
//   heap_snapshot.exe RESULTS PROBE_DLL PROGRAM
//
// Starts PROGRAM with this helper's standard output and error and a pipe of
// its own as standard input, waits until the program runs its pause
// command, then
//  - reads the main thread's registers and its live stack (from the stack
//    pointer up to the stack's base), with the thread suspended;
//  - loads PROBE_DLL into the program (a remote thread calling
//    LoadLibraryW), which walks every heap with HeapWalk;
// writes all of it to RESULTS, and then presses a key on the pipe for the
// program, waits for it to end and returns its exit status.
//
// RESULTS, one item a line, numbers in hex:
//   unsupported REASON                 the snapshot cannot be taken here
//   crt-heap HANDLE                    the heap msvcrt's malloc uses
//   heap HANDLE                        every heap of the process
//   block ADDRESS SIZE HEAP HEAD       every busy block, HEAD its first bytes
//   stack-pointer ADDRESS / stack-base ADDRESS
//   register NAME VALUE                the main thread's integer registers
//   stack OFFSET VALUE                 every non-zero word of the live stack,
//                                      OFFSET from the stack pointer
// Where loading the DLL is refused the file says `unsupported` and the
// program is still let go; a failure of the helper itself ends the program
// and returns 90 with the reason on standard error.

#include "probe.h"

#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <vector>

namespace {

// Each wait bounded, all three together within fifteen seconds each.
constexpr DWORD bounded_wait_ms = 15000;
constexpr int helper_failed = 90;

HANDLE program = nullptr;
FILE* results = nullptr;

[[noreturn]] void give_up(const char* what)
{
    std::fprintf(stderr, "heap_snapshot: %s failed (error %lu)\n", what, GetLastError());
    if (program != nullptr) {
        TerminateProcess(program, helper_failed);
    }
    std::exit(helper_failed);
}

bool runs_its_pause_command(DWORD program_id)
{
    HANDLE processes = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (processes == INVALID_HANDLE_VALUE) {
        give_up("CreateToolhelp32Snapshot");
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    bool found = false;
    for (BOOL more = Process32FirstW(processes, &entry); more && !found; more = Process32NextW(processes, &entry)) {
        found = entry.th32ParentProcessID == program_id && _wcsicmp(entry.szExeFile, L"cmd.exe") == 0;
    }
    CloseHandle(processes);
    return found;
}

void wait_for_the_pause(const PROCESS_INFORMATION& started)
{
    const DWORD start = GetTickCount();
    while (!runs_its_pause_command(started.dwProcessId)) {
        if (WaitForSingleObject(started.hProcess, 50) != WAIT_TIMEOUT || GetTickCount() - start > bounded_wait_ms) {
            SetLastError(0);
            give_up("waiting for the program's pause command");
        }
    }
}

ULONG_PTR stack_base(HANDLE thread)
{
    struct BasicInformation {
        LONG exit_status;
        PVOID teb;
        ULONG_PTR client_id[2];
        ULONG_PTR affinity;
        LONG priority;
        LONG base_priority;
    } information{};
    using Query = LONG(WINAPI*)(HANDLE, int, PVOID, ULONG, PULONG);
    auto* query = reinterpret_cast<Query>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    if (query == nullptr || query(thread, 0, &information, sizeof information, nullptr) != 0) {
        give_up("NtQueryInformationThread");
    }
    NT_TIB tib{};
    if (!ReadProcessMemory(program, information.teb, &tib, sizeof tib, nullptr)) {
        give_up("ReadProcessMemory of the thread's TEB");
    }
    return reinterpret_cast<ULONG_PTR>(tib.StackBase);
}

void write_stack_and_registers(HANDLE thread)
{
    if (SuspendThread(thread) == static_cast<DWORD>(-1)) {
        give_up("SuspendThread");
    }
    CONTEXT context{};
    context.ContextFlags = CONTEXT_FULL;
    if (!GetThreadContext(thread, &context)) {
        give_up("GetThreadContext");
    }
#ifdef _WIN64
    const struct { const char* name; ULONG_PTR value; } registers[] = {
        {"rax", context.Rax}, {"rbx", context.Rbx}, {"rcx", context.Rcx}, {"rdx", context.Rdx},
        {"rsi", context.Rsi}, {"rdi", context.Rdi}, {"rbp", context.Rbp}, {"rsp", context.Rsp},
        {"r8", context.R8}, {"r9", context.R9}, {"r10", context.R10}, {"r11", context.R11},
        {"r12", context.R12}, {"r13", context.R13}, {"r14", context.R14}, {"r15", context.R15},
        {"rip", context.Rip}};
    const ULONG_PTR pointer = context.Rsp;
#else
    const struct { const char* name; ULONG_PTR value; } registers[] = {
        {"eax", context.Eax}, {"ebx", context.Ebx}, {"ecx", context.Ecx}, {"edx", context.Edx},
        {"esi", context.Esi}, {"edi", context.Edi}, {"ebp", context.Ebp}, {"esp", context.Esp},
        {"eip", context.Eip}};
    const ULONG_PTR pointer = context.Esp;
#endif
    const ULONG_PTR base = stack_base(thread);
    if (base <= pointer || base - pointer > (ULONG_PTR{64} << 20)) {
        SetLastError(0);
        give_up("finding the live stack");
    }
    std::vector<ULONG_PTR> words((base - pointer) / sizeof(ULONG_PTR));
    if (!ReadProcessMemory(program, reinterpret_cast<void*>(pointer), words.data(),
                           words.size() * sizeof(ULONG_PTR), nullptr)) {
        give_up("ReadProcessMemory of the stack");
    }
    ResumeThread(thread);

    std::fprintf(results, "stack-pointer %llx\nstack-base %llx\n",
                 static_cast<unsigned long long>(pointer), static_cast<unsigned long long>(base));
    for (const auto& reg : registers) {
        std::fprintf(results, "register %s %llx\n", reg.name, static_cast<unsigned long long>(reg.value));
    }
    for (size_t index = 0; index < words.size(); ++index) {
        if (words[index] != 0) {
            std::fprintf(results, "stack %llx %llx\n", static_cast<unsigned long long>(index * sizeof(ULONG_PTR)),
                         static_cast<unsigned long long>(words[index]));
        }
    }
}

void unsupported(const char* what)
{
    std::fprintf(results, "unsupported %s failed (error %lu)\n", what, GetLastError());
}

void unsupported_load()
{
    std::fputs("unsupported the heap-walking DLL never ran in the program: loading it was refused or failed\n",
               results);
}

void write_heaps(const HeapWalkResult& walk)
{
    std::fprintf(results, "crt-heap %llx\n", walk.crt_heap);
    for (unsigned index = 0; index < walk.heap_count; ++index) {
        std::fprintf(results, "heap %llx\n", walk.heaps[index]);
    }
    for (unsigned index = 0; index < walk.block_count; ++index) {
        const HeapWalkBlock& block = walk.blocks[index];
        std::fprintf(results, "block %llx %llx %llx ", block.address, block.size, block.heap);
        for (const unsigned char byte : block.head) {
            std::fprintf(results, "%02x", byte);
        }
        std::fputc('\n', results);
    }
}

// Loads the DLL into the program; its DllMain fills the mapping.
void walk_the_heaps(DWORD program_id, const wchar_t* dll)
{
    wchar_t name[probe_name_size];
    probe_mapping_name(program_id, name);
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        sizeof(HeapWalkResult), name);
    if (mapping == nullptr) {
        give_up("CreateFileMappingW");
    }
    auto* walk = static_cast<HeapWalkResult*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    if (walk == nullptr) {
        give_up("MapViewOfFile");
    }
    const SIZE_T path_size = (std::wcslen(dll) + 1) * sizeof(wchar_t);
    void* remote_path = VirtualAllocEx(program, nullptr, path_size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (remote_path == nullptr) {
        return unsupported("VirtualAllocEx in the program");
    }
    if (!WriteProcessMemory(program, remote_path, dll, path_size, nullptr)) {
        return unsupported("WriteProcessMemory into the program");
    }
    // kernel32 lies at the same address in every process of one session.
    auto* load_library = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "LoadLibraryW")));
    HANDLE thread = CreateRemoteThread(program, nullptr, 0, load_library, remote_path, 0, nullptr);
    if (thread == nullptr) {
        return unsupported("CreateRemoteThread in the program");
    }
    if (WaitForSingleObject(thread, bounded_wait_ms) != WAIT_OBJECT_0) {
        give_up("waiting for the heap walk");
    }
    CloseHandle(thread);
    VirtualFreeEx(program, remote_path, 0, MEM_RELEASE);
    if (walk->state == probe_not_run) {
        return unsupported_load();
    }
    if (walk->state != probe_done) {
        std::fprintf(stderr, "heap_snapshot: %s in the program failed (error %u)\n", walk->failed_call, walk->error);
        TerminateProcess(program, helper_failed);
        std::exit(helper_failed);
    }
    write_heaps(*walk);
    UnmapViewOfFile(walk);
    CloseHandle(mapping);
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 4) {
        std::fputs("usage: heap_snapshot.exe RESULTS PROBE_DLL PROGRAM\n", stderr);
        return 2;
    }
    results = _wfopen(argv[1], L"w");
    if (results == nullptr) {
        give_up("opening the results file");
    }
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE key_read = nullptr;
    HANDLE key_write = nullptr;
    if (!CreatePipe(&key_read, &key_write, &inherited, 0) ||
        !SetHandleInformation(key_write, HANDLE_FLAG_INHERIT, 0)) {
        give_up("CreatePipe");
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = key_read;
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(argv[3], nullptr, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started)) {
        give_up("CreateProcessW");
    }
    program = started.hProcess;
    CloseHandle(key_read);

    wait_for_the_pause(started);
    write_stack_and_registers(started.hThread);
    walk_the_heaps(started.dwProcessId, argv[2]);
    std::fclose(results);

    DWORD written = 0;
    WriteFile(key_write, "k", 1, &written, nullptr);
    CloseHandle(key_write);
    if (WaitForSingleObject(program, bounded_wait_ms) != WAIT_OBJECT_0) {
        give_up("waiting for the program to end");
    }
    DWORD status = helper_failed;
    GetExitCodeProcess(program, &status);
    return static_cast<int>(status);
}
