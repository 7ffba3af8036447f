// smooth as a job of several ranks: each rank prepares the same request,
// smooths its own lines with smooth_lines and decides nothing alone; rank 0
// decides the refusals from every rank's counts, as one process would.
//
// The output: when it is tiled, every rank compresses its own lines of
// tiles (the ranks' ranges are whole lines of tiles) and writes them into
// the one temporary file, and rank 0 completes it (PlacedOutput). Otherwise
// (strips), or when DORVELUNE_MPI_SINGLE_WRITER is set for the benchmark,
// the ranks hand their bands, in the output's cells, to rank 0, which
// writes them with smooth's own writer. Either way rank 0 checks that every
// line of the result came exactly once before it commits.
#pragma once

#include <memory>
#include <optional>

#include "rank_job.h"
#include "smooth/placed_output.h"
#include "smooth/smooth.h"

class SmoothRanks : public RankJob {
 public:
  explicit SmoothRanks(SmoothOptions options) : options_(std::move(options)) {}

  int prepare() override;
  InputFacts inputs() const override;
  int line_granule() const override { return tile_lines_ > 0 ? tile_lines_ : 1; }
  bool needs_first_pass() const override { return request_->needs_extremes; }
  Report smooth(LineRange range, bool first_pass, const Emit &emit, const std::function<bool()> &stopping) override;
  std::vector<std::byte> settle(const std::vector<Report> &reports) override;
  void apply(const std::vector<std::byte> &settlement) override;
  void open_output() override;
  std::vector<std::byte> output_for_ranks() const override;
  void join_output(const std::vector<std::byte> &output) override;
  std::uint64_t reserve(std::uint64_t bytes) override { return placed_->reserve(bytes); }
  void place(const ResultBand &band) override;
  void write(const ResultBand &band) override;
  void commit(const std::vector<Report> &reports) override;
  void abandon() noexcept override;
  void report_timings(int rank) const override;

 private:
  SmoothTally total(const std::vector<Report> &reports) const;
  void arrived(const ResultBand &band);

  SmoothOptions options_;
  std::optional<SmoothingRequest> request_;  // once prepared
  int tile_lines_ = 0;                       // 0: rank 0 writes every band
  std::unique_ptr<SmoothOutput> output_;     // rank 0's, with the single writer
  std::unique_ptr<PlacedOutput> placed_;     // rank 0's, with placed tiles
  std::unique_ptr<OutputStatistics> statistics_;  // and the statistics of their cells
  std::string temporary_;                    // where every rank places its tiles
  std::vector<bool> arrived_;                // by line of the result, on rank 0
  // For the benchmark: the time spent compressing (on the smoothing thread)
  // and writing placed tiles (on the main thread), read once both ended.
  double encode_seconds_ = 0;
  double place_seconds_ = 0;
  std::uint64_t placed_bytes_ = 0;
};
