// Heap accounting: every form of the global allocation functions adds to the running
// total, and freeing never lowers it.
#include "qz_scanner/platform/heap.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace {

// Each case allocates 262,144 bytes and expects the running total to grow by at least that much;
// other allocations made meanwhile, by gtest for instance, can only add more, so the checks use
// greater-or-equal.
constexpr size_t kBytes = 256 * 1024;
// Storing each result in a volatile global keeps the compiler from merging or dropping the
// new/delete pair, which the language allows for allocations whose result is unused.
void* volatile sink = nullptr;  // keeps the allocations observable

// Its 128-byte alignment makes a new-expression of an array of it go through an aligned operator
// new[] overload whenever 128 exceeds the default new alignment.
struct alignas(128) Overaligned {
  unsigned char bytes[128];
};

TEST(HeapAccounting, EveryAllocationFormCounts) {
  struct Case {
    const char* name;
    void* (*allocate)();
    void (*release)(void*);
  };
  // Each allocation is released with the matching delete form; the 4096-aligned case also passes
  // the size, so the sized aligned delete is exercised too.
  const Case cases[] = {
      {"new", [] { return ::operator new(kBytes); }, [](void* p) { ::operator delete(p); }},
      {"new[]", [] { return ::operator new[](kBytes); }, [](void* p) { ::operator delete[](p); }},
      {"new nothrow", [] { return ::operator new(kBytes, std::nothrow); },
       [](void* p) { ::operator delete(p, std::nothrow); }},
      {"new[] nothrow", [] { return ::operator new[](kBytes, std::nothrow); },
       [](void* p) { ::operator delete[](p, std::nothrow); }},
      {"new aligned", [] { return ::operator new(kBytes, std::align_val_t{4096}); },
       [](void* p) { ::operator delete(p, kBytes, std::align_val_t{4096}); }},
      {"new[] aligned", [] { return ::operator new[](kBytes, std::align_val_t{64}); },
       [](void* p) { ::operator delete[](p, std::align_val_t{64}); }},
      {"new aligned nothrow", [] { return ::operator new(kBytes, std::align_val_t{256}, std::nothrow); },
       [](void* p) { ::operator delete(p, std::align_val_t{256}, std::nothrow); }},
      {"new[] aligned nothrow", [] { return ::operator new[](kBytes, std::align_val_t{32}, std::nothrow); },
       [](void* p) { ::operator delete[](p, std::align_val_t{32}, std::nothrow); }},
      {"new-expression, over-aligned array",
       [] { return static_cast<void*>(new Overaligned[kBytes / sizeof(Overaligned)]); },
       [](void* p) { delete[] static_cast<Overaligned*>(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t before = platform::TotalHeapAllocatedBytes();
    sink = c.allocate();
    ASSERT_NE(sink, nullptr);
    uint64_t afterAlloc = platform::TotalHeapAllocatedBytes();
    EXPECT_GE(afterAlloc, before + kBytes);
    c.release(sink);
    sink = nullptr;
    // The total is cumulative, so after the release it must still be at least the figure taken
    // right after the allocation.
    EXPECT_GE(platform::TotalHeapAllocatedBytes(), afterAlloc);
  }
}

TEST(HeapAccounting, AlignedAllocationsHonourTheirAlignment) {
  for (size_t align : {size_t{1}, size_t{16}, size_t{64}, size_t{4096}}) {
    void* p = ::operator new(100, std::align_val_t{align});
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u) << align;
    ::operator delete(p, std::align_val_t{align});
  }
}

}  // namespace
