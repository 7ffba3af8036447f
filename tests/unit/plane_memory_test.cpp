#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "../LIB/MATRICES.h"
#include "console.h"
#include "plane_memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#include <sys/resource.h>
#elif defined(_WIN32)
#include <malloc.h>
#include <windows.h>

#include <set>
#include <vector>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define DORVELUNE_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DORVELUNE_OWN_ALLOCATOR 1
#endif
#endif

namespace {

struct Shape {
  int lines;
  int columns;
};

class PlaneMemory : public ::testing::TestWithParam<Shape> {};

// What the heap gives a plane, and how much more it may give the plane's
// blocks at the ends of the heap's regions.
struct Footprint {
  double bytes = 0;
  double allowance = 0;
};

#if defined(__GLIBC__) && !defined(DORVELUNE_OWN_ALLOCATOR)
#define DORVELUNE_HEAP_COUNT 1
double bytes_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks) + static_cast<double>(info.hblkhd);
}

// What the allocator really gives a plane, counted by the allocator itself.
template <typename T>
Footprint measured(T **(*allocator)(int, int), void (*releaser)(T **, int), Shape shape) {
  const double before = bytes_in_use();
  T **plane = allocator(shape.columns, shape.lines);
  const double cost = bytes_in_use() - before;
  EXPECT_NE(plane, nullptr);
  releaser(plane, shape.lines);
  return {cost, 0};
}
#elif defined(_WIN32)
#define DORVELUNE_HEAP_COUNT 1
// All the address space reserved with the block at `base`.
double reserved_from(void *base) {
  double bytes = 0;
  MEMORY_BASIC_INFORMATION info;
  for (char *at = static_cast<char *>(base);
       VirtualQuery(at, &info, sizeof info) == sizeof info && info.AllocationBase == base; at += info.RegionSize)
    bytes += static_cast<double>(info.RegionSize);
  return bytes;
}

// What the heap really gives a plane, read from the C runtime's heap itself:
// each of the plane's blocks with its bookkeeping, and a block that is a
// virtual allocation of its own with all the address space reserved for it.
// The last block of a heap region may also be given the bytes left before
// the region's end, fewer than a smallest block: they belong to the region
// (its reservation is not a plane's to count), so each such block is
// allowed that much more.
template <typename T>
Footprint heap_footprint(T **plane, int lines) {
  std::set<const void *> blocks(plane, plane + lines);
  blocks.insert(plane);
  // The walk may not allocate from the heap it walks: room is made first.
  std::vector<PROCESS_HEAP_ENTRY> found;
  std::vector<const void *> regions;
  found.reserve(blocks.size());
  regions.reserve(1 << 16);
  int region_ends = 0;
  bool last_was_found = false;
  const HANDLE heap = reinterpret_cast<HANDLE>(_get_heap_handle());
  PROCESS_HEAP_ENTRY entry{};
  HeapLock(heap);
  while (HeapWalk(heap, &entry) != 0) {
    const bool region = (entry.wFlags & (PROCESS_HEAP_REGION | PROCESS_HEAP_UNCOMMITTED_RANGE)) != 0;
    region_ends += region && last_was_found;
    last_was_found = false;
    if ((entry.wFlags & PROCESS_HEAP_REGION) != 0 && regions.size() < regions.capacity()) {
      regions.push_back(entry.lpData);
    } else if (!region && (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0 && found.size() < found.capacity() &&
               blocks.count(entry.lpData) != 0) {
      found.push_back(entry);
      last_was_found = true;
    }
  }
  HeapUnlock(heap);
  region_ends += last_was_found;
  EXPECT_EQ(found.size(), blocks.size()) << "blocks of the plane that the heap walk does not show";
  Footprint footprint;
  footprint.allowance = region_ends * 6 * static_cast<double>(sizeof(void *));
  for (const PROCESS_HEAP_ENTRY &block : found) {
    MEMORY_BASIC_INFORMATION info;
    VirtualQuery(block.lpData, &info, sizeof info);
    const bool in_region = std::find(regions.begin(), regions.end(), info.AllocationBase) != regions.end();
    footprint.bytes +=
        in_region ? static_cast<double>(block.cbData) + block.cbOverhead : reserved_from(info.AllocationBase);
  }
  return footprint;
}

// A block that falls into a hole left by earlier tests may be given the
// hole's few spare bytes too, memory that the heap had anyway. Before a
// plane is measured, the holes are filled with as many blocks of each of its
// sizes as they could hold: every free block of the heap but the last of
// each region, from which the heap carves the memory it obtains. The sizes
// of the holes are kept outside the heap, and the fillers' list is made
// once, so that no bookkeeping of the test leaves a new hole.
std::vector<void *> fill_holes(std::size_t row_pointers, std::size_t line) {
  static std::size_t holes[1 << 16];
  std::size_t count = 0;
  const HANDLE heap = reinterpret_cast<HANDLE>(_get_heap_handle());
  PROCESS_HEAP_ENTRY entry{};
  std::size_t last_free = 0;
  HeapLock(heap);
  while (HeapWalk(heap, &entry) != 0) {
    const bool region = (entry.wFlags & (PROCESS_HEAP_REGION | PROCESS_HEAP_UNCOMMITTED_RANGE)) != 0;
    if (!region && last_free != 0 && count < std::size(holes)) holes[count++] = last_free;
    last_free = !region && (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) == 0 ? entry.cbData : 0;
  }
  HeapUnlock(heap);
  std::size_t fillers_needed = 0;
  for (std::size_t k = 0; k < count; ++k) fillers_needed += holes[k] / row_pointers + holes[k] / line;
  std::vector<void *> fillers;
  fillers.reserve(fillers_needed);
  for (const std::size_t bytes : {row_pointers, line})
    for (std::size_t k = 0; k < count; ++k)
      for (std::size_t n = 0; n < holes[k] / bytes; ++n) fillers.push_back(std::malloc(bytes));
  return fillers;
}

template <typename T>
Footprint measured(T **(*allocator)(int, int), void (*releaser)(T **, int), Shape shape) {
  const std::vector<void *> fillers = fill_holes(static_cast<std::size_t>(std::max(shape.lines, 1)) * sizeof(T *),
                                                 static_cast<std::size_t>(std::max(shape.columns, 1)) * sizeof(T));
  T **plane = allocator(shape.columns, shape.lines);
  EXPECT_NE(plane, nullptr);
  const Footprint cost = plane == nullptr ? Footprint{} : heap_footprint(plane, shape.lines);
  if (plane != nullptr) releaser(plane, shape.lines);
  for (void *filler : fillers) std::free(filler);
  return cost;
}
#endif

// The estimate may not fall short of the real cost (a plane that cannot fit
// would be asked for, and the run would be killed instead of refused), nor be
// so high that planes that fit are refused.
TEST_P(PlaneMemory, EstimateCoversWhatTheAllocatorTakes) {
#if defined(DORVELUNE_HEAP_COUNT)
  const Shape shape = GetParam();
  const Footprint costs[] = {measured(ucmatrice, frucmatrice, shape), measured(usmatrice, frusmatrice, shape),
                             measured(imatrice, frimatrice, shape)};
  const double estimates[] = {plane_bytes(shape.lines, shape.columns, 1),
                              plane_bytes(shape.lines, shape.columns, 2),
                              plane_bytes(shape.lines, shape.columns, 4)};
  for (int k = 0; k < 3; ++k) {
    EXPECT_GE(estimates[k] + costs[k].allowance, costs[k].bytes)
        << shape.lines << " x " << shape.columns << ", cell type " << k;
    EXPECT_LE(estimates[k], 2 * costs[k].bytes + 4096) << shape.lines << " x " << shape.columns << ", cell type " << k;
  }
#else
  GTEST_SKIP() << "the allocator's own count is read from the C library's heap or the Windows heap";
#endif
}

INSTANTIATE_TEST_SUITE_P(Shapes, PlaneMemory,
                         ::testing::Values(Shape{100000, 0}, Shape{100000, 1}, Shape{50000, 7}, Shape{2000, 500},
                                           Shape{40, 40000}, Shape{0, 1000000}, Shape{5, 300000}),
                         [](const ::testing::TestParamInfo<Shape> &info) {
                           return std::to_string(info.param.lines) + "x" + std::to_string(info.param.columns);
                         });

// A line without columns is still a block of one cell, the smallest block
// the heap gives, and it has its row pointer: 32 + 8 bytes with the C
// library's heap on 64 bits and 16 + 4 on 32 bits; 48 + 8 with the Windows
// heap on 64 bits and 24 + 4 on 32 bits.
TEST(PlaneMemory, LinesWithoutColumnsStillCostABlockEach) {
#ifdef _WIN32
  const double line = sizeof(void *) == 8 ? 48 + 8 : 24 + 4;
#else
  const double line = sizeof(void *) == 8 ? 32 + 8 : 16 + 4;
#endif
  const double lines = 2000000000;
  EXPECT_GE(plane_bytes(2000000000, 0, 2), lines * line);
  EXPECT_LE(plane_bytes(2000000000, 0, 2), lines * line + 64 * 1024);
  EXPECT_LT(plane_bytes(0, 2000000000, 4), 64.0);
}

#if defined(__GLIBC__) && !defined(DORVELUNE_OWN_ALLOCATOR)
long faults_of_this_thread() {
  struct rusage usage;
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}
#endif

// A plane obtained from ready memory is whole and zero-filled; its lines are
// carved from the readied heap without faulting memory in, even lines large
// enough that the heap would otherwise map each one apart; and the heap maps
// large blocks apart again afterwards.
TEST(ReadyMemory, LinesAreCarvedFromMemoryAlreadyThere) {
#if defined(__GLIBC__) && !defined(DORVELUNE_OWN_ALLOCATOR)
  for (const Shape shape : {Shape{4000, 4000}, Shape{100, 40000}}) {
    int **plane = nullptr;
    long faults = 0;
    const double mapped_before = static_cast<double>(mallinfo2().hblkhd);
    allocate_from_ready_memory(plane_bytes(shape.lines, shape.columns, 4), [&] {
      const long before = faults_of_this_thread();
      plane = imatrice(shape.columns, shape.lines);
      faults = faults_of_this_thread() - before;
    });
    ASSERT_NE(plane, nullptr);
    EXPECT_EQ(static_cast<double>(mallinfo2().hblkhd), mapped_before) << shape.columns << " columns";
    EXPECT_LT(faults, shape.lines / 4) << shape.lines << " x " << shape.columns;
    bool zero = true;
    for (int i = 0; i < shape.lines; ++i)
      zero = zero && std::all_of(plane[i], plane[i] + shape.columns, [](int v) { return v == 0; });
    EXPECT_TRUE(zero);
    frimatrice(plane, shape.lines);
  }
  const double mapped_before = static_cast<double>(mallinfo2().hblkhd);
  void *volatile beyond_the_heap = std::malloc(std::size_t{1} << 30);  // kept, never touched
  EXPECT_GT(static_cast<double>(mallinfo2().hblkhd), mapped_before);
  std::free(beyond_the_heap);
#else
  GTEST_SKIP() << "ready memory is prepared on the C library's own heap";
#endif
}

}  // namespace
