#include "line_bands.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// The threads of the bands, started when first needed and kept until the
// program ends. A run uses several passes over its planes (readying the
// memory of each plane, loading, the statistics, the narrowing), and
// starting a thread for every band of every pass costs more than some of
// those passes: each new thread's stack is mapped and, beyond the few the C
// library keeps, unmapped again, each unmapping stopping every core that
// runs the process.
//
// The threads are never stopped: they wait for the next pass until the
// process ends. Joining them at exit would gain nothing, and in a child
// that is forked (a test's death test) and leaves through exit they are
// not there to be joined.
class BandThreads {
 public:
  BandThreads() = default;
  BandThreads(const BandThreads &) = delete;
  BandThreads &operator=(const BandThreads &) = delete;

  void run(int bands, const std::function<void(int)> &work) {
    std::lock_guard<std::mutex> one_pass_at_a_time(pass_);
    {
      std::lock_guard<std::mutex> lock(guard_);
      while (threads_ < bands - 1) {
        const int band = threads_ + 1;
        std::thread([this, band, seen = pass_number_] { serve(band, seen); }).detach();
        ++threads_;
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
      wake_.wait(lock, [&] { return pass_number_ != seen; });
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
  int threads_ = 0;
  const std::function<void(int)> *work_ = nullptr;
  int bands_ = 0;
  int unfinished_ = 0;
  unsigned long long pass_number_ = 0;
};

}  // namespace

void run_bands(int bands, const std::function<void(int)> &work) {
  if (bands <= 1) {
    work(0);
    return;
  }
  static BandThreads &threads = *new BandThreads;  // never destroyed, see above
  threads.run(bands, work);
}
