#ifndef BLOCKLEAK_HEAP_SNAPSHOT_PROBE_H
#define BLOCKLEAK_HEAP_SNAPSHOT_PROBE_H

// What heap_snapshot_probe.dll, inside the waiting program, hands to heap_snapshot.exe:
// a file mapping named after the program's process id, which the helper
// creates before loading the DLL and reads once the loading thread is done.
// Both sides are built for the same architecture, but the fields are fixed
// at 64 bits so that the layout does not depend on it.

#include <windows.h>

constexpr unsigned probe_head_size = 32;     // bytes of each block kept, to tell blocks apart
constexpr unsigned probe_max_heaps = 64;
constexpr unsigned probe_max_blocks = 1u << 16;

enum HeapWalkState : unsigned {
    probe_not_run = 0,  // the DLL never ran: loading it was refused or failed
    probe_done = 1,
    probe_failed = 2,   // `error` says why, `failed_call` names the call
};

struct HeapWalkBlock {
    unsigned long long address;
    unsigned long long size;
    unsigned long long heap;
    unsigned char head[probe_head_size];
};

struct HeapWalkResult {
    unsigned state;
    unsigned error;
    char failed_call[32];
    unsigned long long crt_heap;  // msvcrt's _get_heap_handle(), 0 if it has none
    unsigned heap_count;
    unsigned long long heaps[probe_max_heaps];
    unsigned block_count;
    HeapWalkBlock blocks[probe_max_blocks];
};

// The mapping's name: this prefix, then the process id in eight hex digits.
#define PROBE_MAPPING_PREFIX L"blockleak-heap-snapshot-"
constexpr unsigned probe_name_size = 32;

inline void probe_mapping_name(DWORD process_id, wchar_t (&name)[probe_name_size])
{
    const wchar_t prefix[] = PROBE_MAPPING_PREFIX;
    unsigned length = 0;
    for (; prefix[length] != 0; ++length) {
        name[length] = prefix[length];
    }
    for (int shift = 28; shift >= 0; shift -= 4) {
        name[length++] = L"0123456789abcdef"[(process_id >> shift) & 0xF];
    }
    name[length] = 0;
}

#endif
