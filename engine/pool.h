// A pool of threads: work over the lines of a plane, cut into shares, one
// thread per share. The caller owns its pool; the front ends share the
// process's default one. Every pass of every front end runs on a pool, the
// smoothing's as well.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cpus.h"

// As many shares as the process may use CPUs, but none of fewer than
// `least` lines: small planes are not worth a thread per share.
inline int share_count(int lines, int least) { return std::clamp(lines / std::max(1, least), 1, usable_cpus()); }

// Share `share` of `shares` of the lines [0, lines), as [first, end): the
// shares differ by one line at most.
struct LineShare {
  int first;
  int end;
};
inline LineShare line_share(int lines, int share, int shares) {
  return {static_cast<int>(static_cast<long long>(lines) * share / shares),
          static_cast<int>(static_cast<long long>(lines) * (share + 1) / shares)};
}

// The threads of the shares, started when first needed and kept from one
// pass to the next. A run makes several passes over its planes (readying
// the memory of each plane, loading, the smoothing, the statistics, the
// narrowing), and starting a thread for every share of every pass costs
// more than some of those passes: each new thread's stack is mapped and,
// beyond the few the C library keeps, unmapped again, each unmapping
// stopping every core that runs the process.
//
// Passes asked for by several threads run at once, each on threads of its
// own: the pool starts more when all of its threads are busy. A pool is
// destroyed only when no pass runs on it; its threads are then joined.
class Pool {
 public:
  Pool();
  ~Pool();
  Pool(const Pool &) = delete;
  Pool &operator=(const Pool &) = delete;

  // Calls work(share) for each share from 0 to shares - 1 at once, each on
  // a thread of its own, share 0 on the calling thread; returns when all
  // are done. Where the system starts no more threads, the calling thread
  // runs the shares left over after its own, so shares must never wait for
  // one another. `work` may start a pass of its own, on this pool or another.
  // If a share throws, the first exception is rethrown here once all the
  // shares are done.
  void run(int shares, const std::function<void(int)> &work);

  // Calls work(share, first_line, end_line) for each of `shares` shares of
  // [0, lines), the first share on the calling thread.
  template <typename Work>
  void for_line_shares(int lines, int shares, const Work &work) {
    run(shares, [&](int share) {
      const LineShare lines_of_share = line_share(lines, share, shares);
      work(share, lines_of_share.first, lines_of_share.end);
    });
  }

 private:
  struct Pass;
  struct Worker;
  void serve(Worker &worker);
  void start_threads(int wanted);

  std::mutex guard_;
  std::vector<Worker *> idle_;  // the threads that wait for a share
  std::vector<std::unique_ptr<Worker>> workers_;
  bool stopping_ = false;
};

// The pool of this process, made on its first use. A forked child has only
// the thread that forked: the others and the passes they were in are gone,
// and the pool's locks may be held for ever by threads that are not there.
// So the child forgets its parent's pool, without touching it, and makes
// one of its own on its first use; the parent's copy is never destroyed (a
// lock held by no thread cannot be), nor is the default pool at the end of
// the process.
Pool &default_pool();

// The passes of the default pool, for the code that has no pool of its own.
inline void run_shares(int shares, const std::function<void(int)> &work) { default_pool().run(shares, work); }
template <typename Work>
void for_line_shares(int lines, int shares, const Work &work) {
  default_pool().for_line_shares(lines, shares, work);
}
