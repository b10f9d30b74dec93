// The global allocation functions, replaced to keep the running total of heap.h.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#if defined(_WIN32)
#include <malloc.h>
#endif

#include "qz_scanner/platform/heap.h"

namespace {

// Constant-initialised, so allocations made before main (by other objects' static
// constructors) are counted too.
constinit std::atomic<uint64_t> heapAllocatedBytes{0};

// Adds the requested size, not the size of the block malloc gives; nothing ever subtracts from the
// total. Relaxed order is enough for a running total that orders no other memory.
void count(std::size_t size) { heapAllocatedBytes.fetch_add(size, std::memory_order_relaxed); }

// malloc(0) may return null, which would read as a failure; asking for one byte always gives a
// distinct block.
void* tryAllocate(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }

void* tryAllocateAligned(std::size_t size, std::align_val_t alignment) {
  std::size_t align = static_cast<std::size_t>(alignment);
  // posix_memalign needs an alignment that is a multiple of sizeof(void*), so smaller ones are
  // raised to it.
  if (align < sizeof(void*)) align = sizeof(void*);
#if defined(_WIN32)
  // The Windows C runtime has no posix_memalign; its aligned blocks need _aligned_free.
  return _aligned_malloc(size == 0 ? 1 : size, align);
#else
  void* p = nullptr;
  // posix_memalign reports failure by its result and leaves `p` unspecified then, so null is
  // returned instead.
  if (posix_memalign(&p, align, size == 0 ? 1 : size) != 0) return nullptr;
  return p;
#endif
}

// The only release for blocks from tryAllocateAligned; elsewhere a block from posix_memalign is
// released with free.
void freeAligned(void* p) noexcept {
#if defined(_WIN32)
  _aligned_free(p);
#else
  std::free(p);
#endif
}

// The throwing forms: the new-handler gets its chances, then std::bad_alloc.
template <typename Try>
void* allocateOrThrow(std::size_t size, Try tryOnce) {
  // Each failed try runs the installed new-handler, which may free memory, install another handler
  // or throw, then tries again; only a successful try is counted.
  for (;;) {
    if (void* p = tryOnce()) {
      count(size);
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocate(std::size_t size) {
  return allocateOrThrow(size, [size] { return tryAllocate(size); });
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  return allocateOrThrow(size, [size, alignment] { return tryAllocateAligned(size, alignment); });
}

// Goes through the throwing path so the new-handler still gets its chances; any exception,
// bad_alloc or one the handler throws, becomes null.
void* allocateNoThrow(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}

void* allocateAlignedNoThrow(std::size_t size, std::align_val_t alignment) noexcept {
  try {
    return allocateAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

namespace platform {

// A relaxed read, so it may not yet include allocations running on other threads.
uint64_t TotalHeapAllocatedBytes() { return heapAllocatedBytes.load(std::memory_order_relaxed); }

}  // namespace platform

// Every form of new goes through allocate or allocateAligned, so each allocation is counted once,
// on success.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateNoThrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateNoThrow(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocateAlignedNoThrow(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocateAlignedNoThrow(size, alignment);
}

// The plain and sized forms hold malloc blocks and release them with free; the size argument is
// unused.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
// The aligned forms must go to freeAligned, to match the blocks their operator new took from
// tryAllocateAligned.
void operator delete(void* p, std::align_val_t) noexcept { freeAligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { freeAligned(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { freeAligned(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { freeAligned(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { freeAligned(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { freeAligned(p); }
