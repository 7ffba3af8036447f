#include "smooth_ranks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "smooth/smooth_command.h"

namespace {

// A part's counts travel as their bytes: every rank runs the same program.
static_assert(std::is_trivially_copyable_v<SmoothTally>);

Report bytes_of(const SmoothTally &tally) {
  Report report(sizeof tally);
  std::memcpy(report.data(), &tally, sizeof tally);
  return report;
}

// How far a part is, for rank 0's progress. smooth_lines hands its bands
// to the sink, but not those after a refused cell (whose lines are still
// counted for the refusal) nor any in a first pass; it tells after every band
// how far it is. Lines it has not handed over go to rank 0 as bands without
// cells, so that the progress runs as one process's does.
struct PartProgress {
  const Emit &emit;
  const std::function<bool()> &stopping;
  LineRange range;
  int reported = 0;  // lines of the range that rank 0 has heard of

  void handed(const OutputBand &band) { reported = band.first_line + band.lines - range.first; }
};

// Also says whether to go on: not once the job is being stopped.
int keep_going(double done, const char *, void *data) {
  auto &part = *static_cast<PartProgress *>(data);
  const int now = static_cast<int>(std::llround(done * part.range.count()));
  if (now > part.reported) part.emit({part.range.first + part.reported, now - part.reported, {}});
  part.reported = std::max(part.reported, now);
  return part.stopping() ? FALSE : TRUE;
}

}  // namespace

int SmoothRanks::prepare() {
  request_.emplace(prepare_smoothing(options_));
  tune_gdal(*request_);
  return request_->lines;
}

Report SmoothRanks::smooth(LineRange range, bool first_pass, const Emit &emit, const std::function<bool()> &stopping) {
  PartProgress progress{emit, stopping, range};
  const BandSink sink = [&](const OutputBand &band) {
    if (first_pass) return;  // the cells are not wanted yet
    const auto *cells = static_cast<const std::byte *>(band.cells);
    const std::size_t bytes = static_cast<std::size_t>(band.lines) * static_cast<std::size_t>(band.columns) *
                              static_cast<std::size_t>(GDALGetDataTypeSizeBytes(band.type));
    emit({band.first_line, band.lines, std::vector<std::byte>(cells, cells + bytes)});
    progress.handed(band);
  };
  return bytes_of(smooth_lines(*request_, range.first, range.end, sink, keep_going, &progress));
}

SmoothTally SmoothRanks::total(const std::vector<Report> &reports) const {
  SmoothTally all;
  for (const Report &report : reports) {
    SmoothTally part;
    if (report.size() != sizeof part) throw GeoError("a rank's counts came incomplete");
    std::memcpy(&part, report.data(), sizeof part);
    all.add(part);
  }
  return all;
}

std::vector<std::byte> SmoothRanks::settle(const std::vector<Report> &reports) {
  const SmoothTally all = total(reports);
  refuse_by_tally(*request_, all);
  settle_output_type(*request_, all);
  std::vector<std::byte> type(sizeof request_->output_type);
  std::memcpy(type.data(), &request_->output_type, sizeof request_->output_type);
  return type;
}

void SmoothRanks::apply(const std::vector<std::byte> &settlement) {
  std::memcpy(&request_->output_type, settlement.data(), sizeof request_->output_type);
  request_->needs_extremes = false;
}

// Rank 0 compresses the whole output: that is the job's narrowest stage,
// and the other work on its node waits on it. So it compresses on every
// core of its node whatever --threads gives each rank's smoothing, unless
// --co NUM_THREADS says otherwise.
void SmoothRanks::open_output() {
  std::vector<std::string> &creation = request_->options.creation;
  const bool given = std::any_of(creation.begin(), creation.end(),
                                 [](const std::string &option) { return option.rfind("NUM_THREADS=", 0) == 0; });
  if (!given) creation.insert(creation.begin(), "NUM_THREADS=ALL_CPUS");
  output_ = std::make_unique<SmoothOutput>(*request_);
}

void SmoothRanks::write(const ResultBand &band) {
  const std::size_t bytes = static_cast<std::size_t>(band.lines) * static_cast<std::size_t>(request_->columns) *
                            static_cast<std::size_t>(GDALGetDataTypeSizeBytes(request_->output_type));
  if (band.cells.size() != bytes) throw GeoError("a band of lines " + std::to_string(band.first_line) + " came incomplete");
  output_->write({band.first_line, band.lines, request_->columns, request_->output_type, band.cells.data()});
}

void SmoothRanks::commit(const std::vector<Report> &reports) {
  const SmoothTally all = total(reports);
  refuse_by_tally(*request_, all);
  output_->commit();
  print_smooth_report(options_, smooth_report(*request_, all));
}

void SmoothRanks::abandon() noexcept { output_.reset(); }
