/*
 * Streams a range of lines through three stages: reading a block, smoothing and converting it, and
 * handing it to the sink. The stages either take turns on the calling thread or overlap, with
 * reader and writer on threads of their own and the smoother on the caller's. Queues of one block
 * link them, and finished blocks return to the reader for reuse. In both modes the blocks go band
 * by band and, within a band, in column order. A failure in an overlapping stage closes the queues
 * and is thrown again once the threads are joined.
 */
#include "smooth_stream.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "band_converter.h"
#include "band_plan.h"
#include "band_reader.h"
#include "band_smoothing.h"
#include "common/bounded_queue.h"
#include "common/machine_limits.h"
#include "smoothing_memory.h"
#include "tile_rows.h"

namespace {

// The first failure of any stage; it closes both queues so that every
// stage stops.
class FirstFailure {
 public:
  template <typename Queue>
  void set(std::exception_ptr error, Queue &a, Queue &b) {
    {
      std::lock_guard lock(mutex_);
      // Later errors are dropped, as they may merely follow from the first.
      if (!error_) error_ = error;
    }
    a.close(true);
    b.close(true);
  }
  // Reads the error without the lock, so it must be called after the other stages are joined.
  void rethrow() {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::mutex mutex_;
  std::exception_ptr error_;
};

using WorkQueue = BoundedQueue<std::unique_ptr<BandWork>>;

// What the reader, the smoother and the writer share.
struct Stream {
  // Members are initialised in the order of their declaration, so bands and blocks must stay
  // declared before spare, which is sized from them. With 10 bands of 3 blocks it has room for 30,
  // so returning a block never waits for space.
  Stream(SmoothingRequest &request, int first, int end, BlockShape shape, const BandSink &sink,
         GDALProgressFunc progress, void *progress_arg)
      : r(request),
        first(first),
        end(end),
        sink(sink),
        progress(progress),
        progress_arg(progress_arg),
        bands(plan_bands(first, end, shape.lines, request.options.n, request.lines)),
        blocks(plan_column_blocks(shape.columns, request.options.n, request.columns)),
        spare(bands.size() * blocks.size()) {}

  // How far the run is once the block is handed over: a band's lines, in
  // the part of its columns done.
  double done(const BandWork &work) const {
    const double lines = work.band.first - first + static_cast<double>(work.band.lines()) * work.block.end / r.columns;
    return work.block.end == r.columns ? static_cast<double>(work.band.end - first) / std::max(1, end - first)
                                       : lines / std::max(1, end - first);
  }
  void report(const BandWork &work) const {
    if (progress != nullptr && !progress(done(work), "", progress_arg))
      throw GeoError("cancelled; " + r.options.out + " was not written");
  }

  // Call it from a catch block only: elsewhere current_exception() is null and no error would be
  // recorded.
  void fail() { failure.set(std::current_exception(), to_smooth, to_write); }

  SmoothingRequest &r;
  const int first;
  const int end;
  const BandSink &sink;
  const GDALProgressFunc progress;
  void *const progress_arg;
  const std::vector<Band> bands;
  const std::vector<ColumnBlock> blocks;  // of every band
  WorkQueue to_smooth{1};
  WorkQueue to_write{1};
  // Finished bands come back to the reader with their buffers: a few bands
  // are ever allocated, whatever the lines.
  WorkQueue spare;
  FirstFailure failure;
  // The reader alone adds to this tally and the smoother alone to the next, so neither needs a
  // lock; they are merged after the join.
  SmoothTally read_tally;
  SmoothTally smooth_tally;
};

void read_bands(Stream &s) {
  try {
    BandReader reading(s.r, static_cast<int>(s.blocks.size()));
    for (const Band &band : s.bands)
      for (std::size_t block = 0; block < s.blocks.size(); ++block) {
        std::unique_ptr<BandWork> work;
        // A new block is allocated only when no finished one has come back yet.
        if (!s.spare.try_pop(work)) work = std::make_unique<BandWork>();
        reading.read(band, s.blocks[block], static_cast<int>(block), work.get(), s.read_tally);
        // A push fails once another stage has closed the queue, and reading then stops.
        if (!s.to_smooth.push(std::move(work))) return s.to_smooth.close();
      }
  } catch (...) {
    s.fail();
  }
  s.to_smooth.close();
}

void smooth_bands(Stream &s) {
  try {
    BandSmoothing smoothing(s.r);
    BandConverter converting(s.r);
    std::unique_ptr<BandWork> work;
    while (s.to_smooth.pop(work)) {
      // A refused block is neither smoothed nor sunk, but still travels on, so that its buffers
      // return to the reader and progress counts it.
      if (!work->refused) {
        smoothing.smooth(*work, s.smooth_tally);
        converting.convert(*work);
      }
      if (!s.to_write.push(std::move(work))) break;
    }
  } catch (...) {
    s.fail();
  }
  s.to_write.close();
}

void write_bands(Stream &s) {
  try {
    std::unique_ptr<BandWork> work;
    while (s.to_write.pop(work)) {
      if (!work->refused) s.sink(BandConverter::output_of(s.r, *work));
      // Taken before the push, which gives the block away: the reader may already be refilling it
      // when progress is reported.
      const double done = s.done(*work);
      s.spare.push(std::move(work));
      if (s.progress != nullptr && !s.progress(done, "", s.progress_arg))
        throw GeoError("cancelled; " + s.r.options.out + " was not written");
    }
  } catch (...) {
    s.fail();
  }
}

// The three stages one after the other on the calling thread, band by
// band: with two CPUs or fewer, GDAL's threads (decoding, compression) and
// the pool's already take every CPU in each stage, and threads of the
// stages would only wait for them.
void bands_in_turn(Stream &s) {
  // One block's buffers serve the whole run, and exceptions go straight to the caller without
  // FirstFailure.
  BandReader reading(s.r, static_cast<int>(s.blocks.size()));
  BandSmoothing smoothing(s.r);
  BandConverter converting(s.r);
  BandWork work;
  for (const Band &band : s.bands)
    for (std::size_t block = 0; block < s.blocks.size(); ++block) {
      reading.read(band, s.blocks[block], static_cast<int>(block), &work, s.read_tally);
      if (!work.refused) {
        smoothing.smooth(work, s.smooth_tally);
        converting.convert(work);
        s.sink(BandConverter::output_of(s.r, work));
      }
      s.report(work);
    }
}


SmoothTally smooth_blocks(SmoothingRequest &r, int first, int end, BlockShape shape, const BandSink &sink,
                          GDALProgressFunc progress, void *progress_arg) {
  // The end is exclusive, and an empty range, first equal to end, is accepted.
  if (first < 0 || end > r.lines || end < first) throw GeoError("no such lines: " + std::to_string(first) + " to " +
                                                                std::to_string(end));
  Stream s(r, first, end, shape, sink, progress, progress_arg);
  if (!stages_overlap(r.options)) {
    bands_in_turn(s);
    s.read_tally.add(s.smooth_tally);
    return s.read_tally;
  }
  {
    // This scope joins the threads before the error is rethrown and the tallies are added; both
    // would otherwise race with running stages.
    JoinedThreads stages;
    try {
      stages.start([&s] { read_bands(s); });
      stages.start([&s] { write_bands(s); });
    } catch (...) {
      // The stages already started stop at once and are joined.
      s.fail();
      // Without the failure set first, a reader already started could wait on a full queue and the
      // join would never end.
      throw;
    }
    smooth_bands(s);
  }
  s.failure.rethrow();
  s.read_tally.add(s.smooth_tally);
  return s.read_tally;
}

}  // namespace

// Unset, negative or non-numeric text gives 0, meaning that no width is asked for.
int block_columns_from_environment() {
  const char *columns = std::getenv("DORVELUNE_GEO_BLOCK_COLUMNS");
  return columns == nullptr ? 0 : std::max(0, std::atoi(columns));
}

BlockShape stream_shape(const SmoothingRequest &r) {
  const int asked_lines = r.options.band_lines > 0 ? r.options.band_lines : band_lines_from_environment();
  return block_shape(r.columns, r.lines, r.options.n, output_tile_lines(r), asked_lines,
                     block_columns_from_environment(), band_cell_bytes(band_buffers(r)).total());
}

// Blocks are whole lines here, and the tally covers just the range asked for.
SmoothTally smooth_lines(SmoothingRequest &r, int first, int end, const BandSink &sink, GDALProgressFunc progress,
                         void *progress_arg) {
  return smooth_blocks(r, first, end, {r.band_height, r.columns}, sink, progress, progress_arg);
}

SmoothTally smooth_streamed(SmoothingRequest &r, BlockShape shape, const BandSink &sink, GDALProgressFunc progress,
                            void *progress_arg) {
  return smooth_blocks(r, 0, r.lines, shape, sink, progress, progress_arg);
}
