/*
 * Reads, smooths and writes bands of lines in three overlapping stages. A reader thread fills the
 * bands, the calling thread smooths and converts them, and a writer thread passes them to the
 * sink. Each band's buffers have one owner at a time: they move through to_smooth and to_write,
 * then return to the reader through spare. A failure in one stage closes both queues, and it is
 * rethrown to the caller once both threads have ended.
 */
#include "smooth_stream.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "band_plan.h"
#include "band_queue.h"
#include "band_stages.h"

namespace {

// The first failure of any stage; it closes both queues so that every
// stage stops.
class Failure {
 public:
  template <typename Queue>
  void set(std::exception_ptr error, Queue &a, Queue &b) {
    {
      std::lock_guard lock(mutex_);
      if (!error_) error_ = error;
    }
    a.close(true);
    b.close(true);
  }
  // Reads error_ without the mutex, so it may only be called after both threads are joined.
  void rethrow() {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::mutex mutex_;
  std::exception_ptr error_;
};

}  // namespace

SmoothTally smooth_lines(SmoothingRequest &r, int first, int end, const BandSink &sink, GDALProgressFunc progress,
                         void *progress_arg) {
  if (first < 0 || end > r.lines || end < first) throw GeoError("no such lines: " + std::to_string(first) + " to " +
                                                                std::to_string(end));
  const std::vector<Band> bands = plan_bands(first, end, r.band_height, r.options.n, r.lines);
  using Queue = BandQueue<std::unique_ptr<BandWork>>;
  Queue to_smooth(1), to_write(1);
  Failure failure;
  // The reader and the calling thread each count in their own tally, so neither needs a lock; they
  // are added up after the joins.
  SmoothTally read_tally, smooth_tally;

  // Finished bands come back to the reader with their buffers: a few bands
  // are ever allocated, whatever the lines.
  BandQueue<std::unique_ptr<BandWork>> spare(bands.size());

  std::thread reader([&] {
    try {
      BandReader reading(r);
      for (const Band &band : bands) {
        std::unique_ptr<BandWork> work;
        if (!spare.try_pop(work)) work = std::make_unique<BandWork>();
        reading.read(band, work.get(), read_tally);
        if (!to_smooth.push(std::move(work))) break;
      }
    } catch (...) {
      failure.set(std::current_exception(), to_smooth, to_write);
    }
    to_smooth.close();
  });
  std::thread writer([&] {
    try {
      std::unique_ptr<BandWork> work;
      while (to_write.pop(work)) {
        if (!work->refused) sink(BandConverter::output_of(r, *work));
        const double done = static_cast<double>(work->band.end - first) / std::max(1, end - first);
        spare.push(std::move(work));
        if (progress != nullptr && !progress(done, "", progress_arg))
          throw GeoError("cancelled; " + r.options.out + " was not written");
      }
    } catch (...) {
      failure.set(std::current_exception(), to_smooth, to_write);
    }
  });
  try {
    BandConverter converting(r);
    std::unique_ptr<BandWork> work;
    while (to_smooth.pop(work)) {
      if (!work->refused) {
        smooth_band(r, *work, smooth_tally);
        converting.convert(*work);
      }
      if (!to_write.push(std::move(work))) break;
    }
  } catch (...) {
    failure.set(std::current_exception(), to_smooth, to_write);
  }
  to_write.close();
  // Both threads use this function's locals by reference, so they must end before it returns or
  // throws.
  reader.join();
  writer.join();
  failure.rethrow();
  read_tally.add(smooth_tally);
  return read_tally;
}
