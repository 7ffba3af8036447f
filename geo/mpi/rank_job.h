// A job of several ranks as the rank layer drives it: every rank prepares,
// and the ranks agree that all did; when the job needs it, a first pass
// over every rank's lines settles what the second needs; rank 0 opens the
// output; each rank smooths its own lines and rank 0 writes every band; rank
// 0 commits the output only once every part has ended well. The one message
// of a failure is printed by rank 0; every rank ends with the job's status.
#pragma once

#include <gdal.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agreement.h"
#include "band_exchange.h"
#include "rank_lines.h"

using Report = std::vector<std::byte>;

class RankJob {
 public:
  virtual ~RankJob() = default;
  // On every rank: opens the inputs and checks the options. Returns the
  // raster's lines; throws what it refuses.
  virtual int prepare() = 0;
  // On every rank of a job of several, once prepared: what it sees of its
  // inputs and was given, which every rank must hold alike; throws.
  virtual InputFacts inputs() const { return {}; }
  // The ranks' ranges are made of runs of this many lines.
  virtual int line_granule() const { return 1; }
  // Whether a first pass must run before the output can be opened.
  virtual bool needs_first_pass() const { return false; }
  // On every rank: smooths the result lines of `range`, handing each
  // finished band to `emit` in order (bands without cells only tell how far
  // the part is, as every band of a first pass does); returns what the part
  // counted.
  // `stopping` turns true once the job is being stopped.
  virtual Report smooth(LineRange range, bool first_pass, const Emit &emit, const std::function<bool()> &stopping) = 0;
  // On the writing rank, after the first pass, with every part's report by
  // rank: what the other ranks need for the second (given to apply()).
  // Throws what it refuses.
  virtual std::vector<std::byte> settle(const std::vector<Report> &) { return {}; }
  virtual void apply(const std::vector<std::byte> &) {}
  // On the writing rank, before the bands come; throws. What the other
  // ranks need of the opened output goes to their join_output().
  virtual void open_output() {}
  virtual std::vector<std::byte> output_for_ranks() const { return {}; }
  virtual void join_output(const std::vector<std::byte> &) {}
  // On the writing rank: where the next compressed bytes go (bands of
  // placed tiles); on the rank that made a band of them: writes them there.
  virtual std::uint64_t reserve(std::uint64_t) { return 0; }
  virtual void place(const ResultBand &) {}
  // On the writing rank, every band of every rank, placed or not.
  virtual void write(const ResultBand &band) = 0;
  // On the writing rank, once every part ended well, with their reports by
  // rank: completes the output under its final name and prints what the
  // command prints, or throws.
  virtual void commit(const std::vector<Report> &reports) = 0;
  // For the benchmark, on every rank after its last pass: how long its
  // stages took, on standard error.
  virtual void report_timings(int) const {}
  // On the writing rank, after any failure: leaves no output behind.
  virtual void abandon() noexcept = 0;
};

// Runs `job` as rank `rank` of `ranks`; returns the job's exit status.
// Rank 0 reports progress to `progress` (null: none), and calls
// `before_message` before it prints a failure, to end a progress line.
int run_ranks(RankJob &job, int rank, int ranks, GDALProgressFunc progress,
              const std::function<void()> &before_message = [] {});
