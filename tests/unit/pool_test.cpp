// The shares of a pass: every share once, each on a thread of its own at the
// same time, the first on the calling thread; the threads are kept from one
// pass to the next, whatever the number of shares, the passes of several
// callers run at once, and the default pool is made again in a forked child.
#include "pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

struct Pass {
  std::vector<int> runs;                   // times each share ran
  std::vector<std::thread::id> thread_of;  // the thread each share ran on
  bool all_at_once = true;                 // every share saw all the others started
};

// Every share waits (for a while) until all have started: shares run one
// after the other would wait in vain.
Pass run_pass(int shares) {
  Pass pass{std::vector<int>(shares, 0), std::vector<std::thread::id>(shares)};
  std::atomic<int> started{0};
  std::mutex guard;
  run_shares(shares, [&](int share) {
    ++started;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (started.load() < shares && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    std::lock_guard<std::mutex> lock(guard);
    pass.all_at_once = pass.all_at_once && started.load() == shares;
    ++pass.runs[share];
    pass.thread_of[share] = std::this_thread::get_id();
  });
  return pass;
}

// What a forked child checks of its passes (POSIX only).
[[maybe_unused]] bool right(const Pass &pass, int shares) {
  return pass.runs == std::vector<int>(shares, 1) && pass.all_at_once &&
         pass.thread_of[0] == std::this_thread::get_id() &&
         std::set<std::thread::id>(pass.thread_of.begin(), pass.thread_of.end()).size() ==
             static_cast<std::size_t>(shares);
}

TEST(RunShares, EveryShareOnceEachOnAThreadOfItsOwn) {
  for (int shares : {1, 2, 7, 3, 12, 1, 12}) {
    const Pass pass = run_pass(shares);
    EXPECT_EQ(pass.runs, std::vector<int>(shares, 1)) << shares << " shares";
    EXPECT_TRUE(pass.all_at_once) << shares << " shares";
    EXPECT_EQ(pass.thread_of[0], std::this_thread::get_id()) << shares << " shares";
    EXPECT_EQ(std::set<std::thread::id>(pass.thread_of.begin(), pass.thread_of.end()).size(),
              static_cast<std::size_t>(shares));
  }
}

// Passes asked for by several threads at once all finish, every share once.
TEST(RunShares, PassesFromSeveralThreadsAllFinish) {
  std::vector<Pass> passes(4);
  std::vector<std::thread> askers;
  for (int k = 0; k < 4; ++k) askers.emplace_back([&passes, k] { passes[k] = run_pass(3 + k); });
  for (std::thread &t : askers) t.join();
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(passes[k].runs, std::vector<int>(3 + k, 1));
    EXPECT_TRUE(passes[k].all_at_once);
  }
}

// Two passes of two callers run at once: every share of each waits (for a
// while) until every share of the other has started, which passes taking
// turns on one set of threads never see.
TEST(RunShares, PassesFromTwoCallersRunAtOnce) {
  constexpr int shares = 3;
  std::atomic<int> started[2] = {0, 0};
  bool saw_the_other[2] = {true, true};
  std::mutex guard;
  auto pass = [&](int caller) {
    run_shares(shares, [&, caller](int) {
      ++started[caller];
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (started[1 - caller].load() < shares && std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
      std::lock_guard<std::mutex> lock(guard);
      saw_the_other[caller] = saw_the_other[caller] && started[1 - caller].load() == shares;
    });
  };
  std::thread other(pass, 1);
  pass(0);
  other.join();
  EXPECT_TRUE(saw_the_other[0]);
  EXPECT_TRUE(saw_the_other[1]);
}

// A share may run a pass of its own on the same pool: it is given threads
// of its own, and both passes finish.
TEST(RunShares, AShareRunsAPassOfItsOwn) {
  std::atomic<int> inner{0};
  run_shares(3, [&](int) { run_shares(4, [&](int) { ++inner; }); });
  EXPECT_EQ(inner.load(), 12);
}

// A caller's own pool runs its passes on threads of its own, and is joined
// when it goes.
TEST(Pool, ACallersOwnPoolRunsPassesAndEnds) {
  std::set<std::thread::id> threads;
  std::mutex guard;
  {
    Pool own;
    for (int shares : {4, 2, 6}) {
      std::atomic<int> done{0};
      own.for_line_shares(100, shares, [&](int, int first, int end) {
        done += end - first;
        std::lock_guard<std::mutex> lock(guard);
        threads.insert(std::this_thread::get_id());
      });
      EXPECT_EQ(done.load(), 100) << shares << " shares";
    }
  }
  EXPECT_EQ(threads.size(), 6u);  // the caller and five kept from one pass to the next
}

#ifndef _WIN32
// A child that runs passes of 3, 12 and 5 shares, each right, and exits 0
// (1 if one is wrong); it leaves through _exit, as the tests' own exit is
// the parent's.
pid_t child_running_passes() {
  const pid_t child = fork();
  if (child == 0) {
    bool all_right = true;
    for (int shares : {3, 12, 5}) all_right = right(run_pass(shares), shares) && all_right;
    _exit(all_right ? 0 : 1);
  }
  return child;
}

// The child's exit status; a child that hangs is killed at a deadline
// generous under any load, and gives -1.
int status_of(pid_t child) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (ended < 0 && errno != EINTR) return -2;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The threads of the parent's passes are not in a forked child: the child
// makes its own, and its passes finish.
TEST(RunShares, AForkedChildRunsPassesOfItsOwn) {
  ASSERT_TRUE(right(run_pass(6), 6));
  const pid_t child = child_running_passes();
  ASSERT_GE(child, 0);
  EXPECT_EQ(status_of(child), 0);
  EXPECT_TRUE(right(run_pass(6), 6));  // and the parent's pool goes on
}

// Forked while another thread is in a pass, the child finds the pool's
// locks held by threads it does not have; it must not wait for them.
TEST(RunShares, AChildForkedInTheMiddleOfAPassRunsPasses) {
  constexpr int shares = 4;
  std::atomic<int> started{0};
  std::atomic<bool> released{false};
  std::thread asker([&] {
    run_shares(shares, [&](int) {
      ++started;
      while (!released.load()) std::this_thread::yield();
    });
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (started.load() < shares && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  EXPECT_EQ(started.load(), shares);
  const pid_t child = child_running_passes();
  released = true;
  asker.join();
  ASSERT_GE(child, 0);
  EXPECT_EQ(status_of(child), 0);
  EXPECT_TRUE(right(run_pass(shares), shares));
}

// The address space this process has mapped, in bytes.
rlim_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return static_cast<rlim_t>(std::stoull(line.substr(7))) * 1024;
  return 0;
}

// With no room left in the address space for a thread's stack, a pass of
// a new pool still runs every share once: those no thread could be started
// for run on the calling thread. A child exits 0 then, 1 if a share ran
// twice or never, 2 if the pass failed.
TEST(Pool, APassWithoutRoomForThreadsRunsEveryShareOnce) {
  const pid_t child = fork();
  if (child == 0) {
    Pool pool;
    std::vector<std::atomic<int>> runs(8);
    const rlim_t mapped = mapped_bytes();
    const rlimit limit{mapped + (rlim_t{1} << 20), RLIM_INFINITY};
    if (mapped == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    try {
      pool.run(8, [&](int share) { ++runs[share]; });
    } catch (...) {
      _exit(2);
    }
    for (const std::atomic<int> &count : runs)
      if (count.load() != 1) _exit(1);
    _exit(0);
  }
  ASSERT_GE(child, 0);
  EXPECT_EQ(status_of(child), 0);
}
#endif

TEST(ForLineShares, TheSharesCoverTheLinesInOrder) {
  for (auto [lines, shares] : {std::pair{10, 3}, {1, 1}, {5, 5}, {4000, 15}}) {
    std::vector<std::pair<int, int>> spans(shares);
    for_line_shares(lines, shares, [&](int share, int first, int end) { spans[share] = {first, end}; });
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

// A share that throws ends neither the process nor the pool: the pass
// finishes every other share, rethrows to its caller, and the next pass runs.
TEST(RunShares, AShareThatThrowsIsRethrownOnceAllAreDone) {
  for (int thrower : {0, 2}) {
    std::atomic<int> finished{0};
    EXPECT_THROW(run_shares(4,
                            [&](int share) {
                              if (share == thrower) throw std::bad_alloc();
                              ++finished;
                            }),
                 std::bad_alloc)
        << "share " << thrower;
    EXPECT_EQ(finished.load(), 3) << "share " << thrower;
    EXPECT_EQ(run_pass(4).runs, std::vector<int>(4, 1));
  }
}
