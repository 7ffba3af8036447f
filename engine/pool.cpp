#include "pool.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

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
// that is forked (a test's death test) and leaves through exit they are
// not there to be joined.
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

}  // namespace

void run_shares(int shares, const std::function<void(int)> &work) {
  if (shares <= 1) {
    work(0);
    return;
  }
  static ShareThreads &threads = *new ShareThreads;  // never destroyed, see above
  threads.run(shares, work);
}
