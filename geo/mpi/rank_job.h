// A job of several ranks as the rank layer drives it: every rank prepares,
// the ranks agree that all did, each smooths its own lines, rank 0 writes
// every band and commits the output only when every part has ended well.
// The one message of a failure is printed by rank 0; every rank ends with
// the job's status.
#pragma once

#include <gdal.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "part_queue.h"
#include "rank_lines.h"

class RankJob {
 public:
  virtual ~RankJob() = default;
  // On every rank: opens the inputs and checks the options, and on the
  // writing rank opens the output too. Returns the raster's lines; throws
  // what it refuses.
  virtual int prepare(bool writer) = 0;
  // On every rank: smooths the result lines of `range`, handing each
  // finished band to `emit` in order; returns what the part counted.
  virtual std::vector<std::byte> smooth(LineRange range, const std::function<void(ResultBand)> &emit) = 0;
  // On the writing rank.
  virtual void write(const ResultBand &band) = 0;
  // On the writing rank, once every part ended well, with their reports by
  // rank: completes the output under its final name, or throws. Returns
  // what to print on standard output.
  virtual std::string commit(const std::vector<std::vector<std::byte>> &reports) = 0;
  // On the writing rank, after any failure: leaves no output behind.
  virtual void abandon() noexcept = 0;
};

// Runs `job` as rank `rank` of `ranks`; returns the job's exit status.
int run_ranks(RankJob &job, int rank, int ranks, GDALProgressFunc progress);
