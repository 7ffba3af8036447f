// The bands of a pass: every band once, each on a thread of its own at the
// same time, the first on the calling thread; the threads are kept from one
// pass to the next, whatever the number of bands.
#include "line_bands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

struct Pass {
  std::vector<int> runs;                   // times each band ran
  std::vector<std::thread::id> thread_of;  // the thread each band ran on
  bool all_at_once = true;                 // every band saw all the others started
};

// Every band waits (for a while) until all have started: bands run one
// after the other would wait in vain.
Pass run_pass(int bands) {
  Pass pass{std::vector<int>(bands, 0), std::vector<std::thread::id>(bands)};
  std::atomic<int> started{0};
  std::mutex guard;
  run_bands(bands, [&](int band) {
    ++started;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (started.load() < bands && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    std::lock_guard<std::mutex> lock(guard);
    pass.all_at_once = pass.all_at_once && started.load() == bands;
    ++pass.runs[band];
    pass.thread_of[band] = std::this_thread::get_id();
  });
  return pass;
}

TEST(RunBands, EveryBandOnceEachOnAThreadOfItsOwn) {
  for (int bands : {1, 2, 7, 3, 12, 1, 12}) {
    const Pass pass = run_pass(bands);
    EXPECT_EQ(pass.runs, std::vector<int>(bands, 1)) << bands << " bands";
    EXPECT_TRUE(pass.all_at_once) << bands << " bands";
    EXPECT_EQ(pass.thread_of[0], std::this_thread::get_id()) << bands << " bands";
    EXPECT_EQ(std::set<std::thread::id>(pass.thread_of.begin(), pass.thread_of.end()).size(),
              static_cast<std::size_t>(bands));
  }
}

// Passes asked for by several threads at once take turns.
TEST(RunBands, PassesFromSeveralThreadsTakeTurns) {
  std::vector<Pass> passes(4);
  std::vector<std::thread> askers;
  for (int k = 0; k < 4; ++k) askers.emplace_back([&passes, k] { passes[k] = run_pass(3 + k); });
  for (std::thread &t : askers) t.join();
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(passes[k].runs, std::vector<int>(3 + k, 1));
    EXPECT_TRUE(passes[k].all_at_once);
  }
}

TEST(ForLineBands, TheBandsCoverTheLinesInOrder) {
  for (auto [lines, bands] : {std::pair{10, 3}, {1, 1}, {5, 5}, {4000, 15}}) {
    std::vector<std::pair<int, int>> spans(bands);
    for_line_bands(lines, bands, [&](int band, int first, int end) { spans[band] = {first, end}; });
    int next = 0;
    for (auto [first, end] : spans) {
      EXPECT_EQ(first, next);
      EXPECT_GT(end, first);
      next = end;
    }
    EXPECT_EQ(next, lines);
  }
}

}  // namespace
