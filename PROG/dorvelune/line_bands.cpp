#include "line_bands.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The threads of the bands, started when first needed and kept until the
// program ends. A run uses several passes over its planes (readying the
// memory of each plane, loading, the statistics, the narrowing), and
// starting a thread for every band of every pass costs more than some of
// those passes: each new thread's stack is mapped and, beyond the few the C
// library keeps, unmapped again, each unmapping stopping every core that
// runs the process.
class BandThreads {
 public:
  BandThreads() = default;
  BandThreads(const BandThreads &) = delete;
  BandThreads &operator=(const BandThreads &) = delete;

  ~BandThreads() {
    {
      std::lock_guard<std::mutex> lock(guard_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : threads_) t.join();
  }

  void run(int bands, const std::function<void(int)> &work) {
    std::lock_guard<std::mutex> one_pass_at_a_time(pass_);
    {
      std::lock_guard<std::mutex> lock(guard_);
      while (static_cast<int>(threads_.size()) < bands - 1) {
        const int band = static_cast<int>(threads_.size()) + 1;
        threads_.emplace_back([this, band, seen = pass_number_] { serve(band, seen); });
      }
      work_ = &work;
      bands_ = bands;
      unfinished_ = bands - 1;
      ++pass_number_;
    }
    wake_.notify_all();
    work(0);
    std::unique_lock<std::mutex> lock(guard_);
    finished_.wait(lock, [&] { return unfinished_ == 0; });
    work_ = nullptr;
  }

 private:
  // Thread `band` runs that band of every pass that has it.
  void serve(int band, unsigned long long seen) {
    std::unique_lock<std::mutex> lock(guard_);
    for (;;) {
      wake_.wait(lock, [&] { return stopping_ || pass_number_ != seen; });
      if (stopping_) return;
      seen = pass_number_;
      if (band >= bands_) continue;
      const std::function<void(int)> &work = *work_;
      lock.unlock();
      work(band);
      lock.lock();
      if (--unfinished_ == 0) finished_.notify_one();
    }
  }

  std::mutex pass_;  // one pass at a time, whichever thread asks
  std::mutex guard_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::vector<std::thread> threads_;
  const std::function<void(int)> *work_ = nullptr;
  int bands_ = 0;
  int unfinished_ = 0;
  unsigned long long pass_number_ = 0;
  bool stopping_ = false;
};

}  // namespace

void run_bands(int bands, const std::function<void(int)> &work) {
  if (bands <= 1) {
    work(0);
    return;
  }
  static BandThreads threads;
  threads.run(bands, work);
}
