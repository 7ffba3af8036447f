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

#if defined(__GLIBC__) && !defined(DORVELUNE_OWN_ALLOCATOR)
double bytes_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks) + static_cast<double>(info.hblkhd);
}

// What the allocator really gives a plane, counted by the allocator itself.
template <typename T>
double measured(T **(*allocator)(int, int), void (*releaser)(T **, int), Shape shape) {
  const double before = bytes_in_use();
  T **plane = allocator(shape.columns, shape.lines);
  const double cost = bytes_in_use() - before;
  EXPECT_NE(plane, nullptr);
  releaser(plane, shape.lines);
  return cost;
}
#endif

// The estimate may not fall short of the real cost (a plane that cannot fit
// would be asked for, and the run would be killed instead of refused), nor be
// so high that planes that fit are refused.
TEST_P(PlaneMemory, EstimateCoversWhatTheAllocatorTakes) {
#if defined(__GLIBC__) && !defined(DORVELUNE_OWN_ALLOCATOR)
  const Shape shape = GetParam();
  const double costs[] = {measured(ucmatrice, frucmatrice, shape), measured(usmatrice, frusmatrice, shape),
                          measured(imatrice, frimatrice, shape)};
  const double estimates[] = {plane_bytes(shape.lines, shape.columns, 1),
                              plane_bytes(shape.lines, shape.columns, 2),
                              plane_bytes(shape.lines, shape.columns, 4)};
  for (int k = 0; k < 3; ++k) {
    EXPECT_GE(estimates[k], costs[k]) << shape.lines << " x " << shape.columns << ", cell type " << k;
    EXPECT_LE(estimates[k], 2 * costs[k] + 4096) << shape.lines << " x " << shape.columns << ", cell type " << k;
  }
#else
  GTEST_SKIP() << "the allocator's own count is read from the C library's allocator";
#endif
}

INSTANTIATE_TEST_SUITE_P(Shapes, PlaneMemory,
                         ::testing::Values(Shape{100000, 0}, Shape{100000, 1}, Shape{50000, 7}, Shape{2000, 500},
                                           Shape{40, 40000}, Shape{0, 1000000}),
                         [](const ::testing::TestParamInfo<Shape> &info) {
                           return std::to_string(info.param.lines) + "x" + std::to_string(info.param.columns);
                         });

TEST(PlaneMemory, LinesWithoutColumnsStillCostABlockEach) {
  EXPECT_GE(plane_bytes(2000000000, 0, 2), 2000000000.0 * 40);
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
