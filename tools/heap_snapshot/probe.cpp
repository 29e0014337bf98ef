// heap_snapshot_probe.dll: loaded by heap_snapshot.exe into the waiting program, it
// walks every heap of the process with HeapWalk and leaves the busy blocks
// in the helper's file mapping. It links no C runtime, so that loading it
// adds no runtime of its own, and no allocation, to the heaps it reports;
// all of it runs in DllMain, on the helper's remote thread, and the DLL
// then declines to stay, so the process goes on as it was.

#include "probe.h"

namespace {

void copy_name(char* target, const char* name)
{
    unsigned index = 0;
    for (; name[index] != 0 && index + 1 < sizeof(HeapWalkResult::failed_call); ++index) {
        target[index] = name[index];
    }
    target[index] = 0;
}

bool fail(HeapWalkResult* result, const char* call)
{
    result->error = GetLastError();
    copy_name(result->failed_call, call);
    result->state = probe_failed;
    return false;
}

// The heap malloc takes its blocks from, as msvcrt itself names it.
unsigned long long crt_heap()
{
    HMODULE msvcrt = GetModuleHandleW(L"msvcrt.dll");
    if (msvcrt == nullptr) {
        return 0;
    }
    using GetHeapHandle = intptr_t(__cdecl*)();
    auto* get_heap_handle = reinterpret_cast<GetHeapHandle>(
        reinterpret_cast<void*>(GetProcAddress(msvcrt, "_get_heap_handle")));
    return get_heap_handle == nullptr ? 0 : static_cast<unsigned long long>(get_heap_handle());
}

void keep_block(HeapWalkResult* result, HANDLE heap, const PROCESS_HEAP_ENTRY& entry)
{
    HeapWalkBlock& block = result->blocks[result->block_count++];
    block.address = reinterpret_cast<ULONG_PTR>(entry.lpData);
    block.size = entry.cbData;
    block.heap = reinterpret_cast<ULONG_PTR>(heap);
    const auto* data = static_cast<const volatile unsigned char*>(entry.lpData);
    for (unsigned index = 0; index < probe_head_size; ++index) {
        block.head[index] = index < entry.cbData ? data[index] : 0;
    }
}

bool walk_heap(HeapWalkResult* result, HANDLE heap)
{
    if (!HeapLock(heap)) {
        return fail(result, "HeapLock");
    }
    PROCESS_HEAP_ENTRY entry;
    entry.lpData = nullptr;
    bool complete = true;
    while (HeapWalk(heap, &entry)) {
        if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) == 0) {
            continue;
        }
        if (result->block_count == probe_max_blocks) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            complete = fail(result, "HeapWalk (too many blocks)");
            break;
        }
        keep_block(result, heap, entry);
    }
    if (complete && GetLastError() != ERROR_NO_MORE_ITEMS) {
        complete = fail(result, "HeapWalk");
    }
    HeapUnlock(heap);
    return complete;
}

void walk_heaps(HeapWalkResult* result)
{
    result->crt_heap = crt_heap();
    HANDLE heaps[probe_max_heaps];
    const DWORD count = GetProcessHeaps(probe_max_heaps, heaps);
    if (count == 0 || count > probe_max_heaps) {
        fail(result, "GetProcessHeaps");
        return;
    }
    result->heap_count = count;
    for (DWORD index = 0; index < count; ++index) {
        result->heaps[index] = reinterpret_cast<ULONG_PTR>(heaps[index]);
        if (!walk_heap(result, heaps[index])) {
            return;
        }
    }
    result->state = probe_done;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD reason, LPVOID /*reserved*/)
{
    if (reason != DLL_PROCESS_ATTACH) {
        return TRUE;
    }
    wchar_t name[probe_name_size];
    probe_mapping_name(GetCurrentProcessId(), name);
    HANDLE mapping = OpenFileMappingW(FILE_MAP_WRITE, FALSE, name);
    if (mapping != nullptr) {
        void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(HeapWalkResult));
        if (view != nullptr) {
            walk_heaps(static_cast<HeapWalkResult*>(view));
            UnmapViewOfFile(view);
        }
        CloseHandle(mapping);
    }
    return FALSE;  // done: the loader unloads the DLL again
}
