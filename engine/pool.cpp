#include "pool.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace {

// The threads of the shares, started when first needed and kept until the
// program ends. A run uses several passes over its planes (readying the
// memory of each plane, loading, the smoothing, the statistics, the
// narrowing), and
// starting a thread for every share of every pass costs more than some of
// those passes: each new thread's stack is mapped and, beyond the few the C
// library keeps, unmapped again, each unmapping stopping every core that
// runs the process.
//
// The threads are never stopped: they wait for the next pass until the
// process ends. Joining them at exit would gain nothing, and in a child
// that is forked they are not there to be joined.
class ShareThreads {
 public:
  ShareThreads() = default;
  ShareThreads(const ShareThreads &) = delete;
  ShareThreads &operator=(const ShareThreads &) = delete;

  void run(int shares, const std::function<void(int)> &work) {
    std::lock_guard<std::mutex> one_pass_at_a_time(pass_);
    {
      std::lock_guard<std::mutex> lock(guard_);
      while (threads_ < shares - 1) {
        const int share = threads_ + 1;
        std::thread([this, share, seen = pass_number_] { serve(share, seen); }).detach();
        ++threads_;
      }
      work_ = &work;
      shares_ = shares;
      unfinished_ = shares - 1;
      ++pass_number_;
    }
    wake_.notify_all();
    run_guarded(work, 0);
    std::unique_lock<std::mutex> lock(guard_);
    finished_.wait(lock, [&] { return unfinished_ == 0; });
    work_ = nullptr;
    std::exception_ptr failure = std::exchange(failure_, nullptr);
    lock.unlock();
    if (failure) std::rethrow_exception(failure);
  }

 private:
  // Thread `share` runs that share of every pass that has it.
  void serve(int share, unsigned long long seen) {
    std::unique_lock<std::mutex> lock(guard_);
    for (;;) {
      wake_.wait(lock, [&] { return pass_number_ != seen; });
      seen = pass_number_;
      if (share >= shares_) continue;
      const std::function<void(int)> &work = *work_;
      lock.unlock();
      run_guarded(work, share);
      lock.lock();
      if (--unfinished_ == 0) finished_.notify_one();
    }
  }

  // A share that throws (its buffers cannot be had, say) does not end the
  // process: the first exception of a pass is kept and rethrown to the
  // caller once every share is done.
  void run_guarded(const std::function<void(int)> &work, int share) {
    try {
      work(share);
    } catch (...) {
      std::lock_guard<std::mutex> lock(guard_);
      if (!failure_) failure_ = std::current_exception();
    }
  }

  std::mutex pass_;  // one pass at a time, whichever thread asks
  std::mutex guard_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  int threads_ = 0;
  const std::function<void(int)> *work_ = nullptr;
  int shares_ = 0;
  int unfinished_ = 0;
  unsigned long long pass_number_ = 0;
  std::exception_ptr failure_;
};

// The pool of this process, made on its first pass. A forked child has
// only the thread that forked: the others and the passes they were in are
// gone, and the pool's locks may be held for ever by threads that are not
// there. So the child forgets its parent's pool, without touching it, and
// makes one of its own on its first pass; the parent's copy is never
// destroyed (a lock held by no thread cannot be).
std::atomic<ShareThreads *> the_pool{nullptr};

ShareThreads &pool() {
  ShareThreads *current = the_pool.load(std::memory_order_acquire);
  if (current != nullptr) return *current;
  // No lock for the making either: a fork may fall in the middle of it.
  // Of two threads that make one at once, the second gives its own back.
  auto made = std::make_unique<ShareThreads>();
  if (the_pool.compare_exchange_strong(current, made.get(), std::memory_order_acq_rel)) return *made.release();
  return *current;
}

#ifndef _WIN32
// Registered as the library is loaded, before the program can fork. The
// child's handler runs before fork returns there, while it has one thread.
[[maybe_unused]] const int forget_the_pool_in_a_child =
    pthread_atfork(nullptr, nullptr, [] { the_pool.store(nullptr, std::memory_order_relaxed); });
#endif

}  // namespace

void run_shares(int shares, const std::function<void(int)> &work) {
  if (shares <= 1) {
    work(0);
    return;
  }
  pool().run(shares, work);
}
