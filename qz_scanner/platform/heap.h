// Heap accounting: the running total of heap bytes the process has allocated since it
// started. Freeing never lowers it. The run statistics report it as TotalMem.
//
// What it counts, on every platform: every successful call of the global C++ allocation
// functions (operator new and new[], the nothrow and the aligned forms), the bytes asked
// for. The process's own C++ objects, containers and texts are thus all counted, and so
// are the C++ allocations of the C++ runtime and test framework. Not counted: memory
// taken by C code straight from malloc (libcurl, OpenSSL, libmicrohttpd, expat, zlib,
// SQLite), by the loader and by thread stacks. glibc offers no running total of malloc
// (mallinfo2 tells the bytes in use now, which freeing lowers), and replacing malloc
// itself would collide with the sanitizers' own malloc, so those stay outside.
//
// On Windows likewise the C++ allocations only: C code's malloc (the C runtime's heap),
// HeapAlloc and VirtualAlloc calls of the system's own DLLs are not counted; the process
// heap's figures there tell what is in use now, not a running total.
//
// The allocation functions are defined in platform/heap.cpp, the object that also
// defines TotalHeapAllocatedBytes; any program that asks for the total thus also links
// the counting functions. They allocate with malloc (posix_memalign, or _aligned_malloc
// on Windows, for the aligned forms) and free with the matching call, so
// AddressSanitizer still sees every block.
#pragma once

#include <cstdint>

namespace platform {

// Bytes allocated so far; safe to call from any task (a relaxed read of one counter).
uint64_t TotalHeapAllocatedBytes();

}  // namespace platform
