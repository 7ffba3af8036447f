// smooth as a job of several ranks: each rank prepares the same request,
// smooths its own lines with smooth_lines and hands its bands, in the
// output's cells, to rank 0, which writes them with smooth's own writer and
// decides the refusals from every rank's counts, as one process would.
#pragma once

#include <memory>
#include <optional>

#include "rank_job.h"
#include "smooth/smooth.h"

class SmoothRanks : public RankJob {
 public:
  explicit SmoothRanks(SmoothOptions options) : options_(std::move(options)) {}

  int prepare() override;
  bool needs_first_pass() const override { return request_->needs_extremes; }
  Report smooth(LineRange range, bool first_pass, const Emit &emit, const std::function<bool()> &stopping) override;
  std::vector<std::byte> settle(const std::vector<Report> &reports) override;
  void apply(const std::vector<std::byte> &settlement) override;
  void open_output() override;
  void write(const ResultBand &band) override;
  void commit(const std::vector<Report> &reports) override;
  void abandon() noexcept override;

 private:
  SmoothTally total(const std::vector<Report> &reports) const;

  SmoothOptions options_;
  std::optional<SmoothingRequest> request_;  // once prepared
  std::unique_ptr<SmoothOutput> output_;
};
