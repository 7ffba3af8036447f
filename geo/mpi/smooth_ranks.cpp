#include "smooth_ranks.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>
#include <type_traits>

#include <cpl_vsi.h>

#include "common/atomic_output.h"
#include "common/bounded_queue.h"
#include "common/console_line.h"
#include "common/machine_limits.h"
#include "file_checksum.h"
#include "smooth/smooth_command.h"
#include "smooth/tile_rows.h"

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
//
// While lines of tiles are compressed on a thread of their own, that thread
// alone hands bands over, and tells rank 0 of their lines with them.
struct PartProgress {
  const Emit &emit;
  const std::function<bool()> &stopping;
  LineRange range;
  int reported = 0;          // lines of the range that rank 0 has heard of
  bool compressing = false;  // a TileRowGather hands the bands over

  void handed(int end) { reported = end - range.first; }
  void rest() {
    if (reported < range.count()) emit({range.first + reported, range.count() - reported, {}});
    reported = range.count();
  }
};

// Also says whether to go on: not once the job is being stopped.
int keep_going(double done, const char *, void *data) {
  auto &part = *static_cast<PartProgress *>(data);
  if (part.compressing) return part.stopping() ? FALSE : TRUE;
  const int now = static_cast<int>(std::llround(done * part.range.count()));
  if (now > part.reported) part.emit({part.range.first + part.reported, now - part.reported, {}});
  part.reported = std::max(part.reported, now);
  return part.stopping() ? FALSE : TRUE;
}

std::size_t line_bytes(const SmoothingRequest &r) {
  return static_cast<std::size_t>(r.columns) * static_cast<std::size_t>(GDALGetDataTypeSizeBytes(r.output_type));
}

// One rank's lines gathered into whole lines of tiles, each compressed on a
// thread of its own beside the smoothing, and handed over from there: at
// most three lines of tiles' cells are held (one being gathered, one
// waiting, one being compressed).
class TileRowGather {
 public:
  TileRowGather(const SmoothingRequest &r, LineRange range, int tile_lines, PartProgress &progress, double &seconds)
      : request_(r), range_(range), tile_lines_(tile_lines), progress_(progress), seconds_(seconds), first_(range.first),
        compressor_(start_thread([this] { compress(); })) {
    progress_.compressing = true;
  }

  ~TileRowGather() {
    rows_.close(true);
    if (compressor_.joinable()) compressor_.join();
  }

  TileRowGather(const TileRowGather &) = delete;
  TileRowGather &operator=(const TileRowGather &) = delete;

  void take(const OutputBand &band) {
    const std::size_t width = line_bytes(request_);
    const auto *cells = static_cast<const std::byte *>(band.cells);
    for (int line = band.first_line; line < band.first_line + band.lines; ++line) {
      const auto *from = cells + static_cast<std::size_t>(line - band.first_line) * width;
      held_.insert(held_.end(), from, from + width);
      if (band.sums != nullptr) held_sums_.push_back(band.sums[line - band.first_line]);
      if (held_.size() == width * static_cast<std::size_t>(row_lines())) hand_over();
    }
  }

  // Every complete line of tiles compressed and handed over; the
  // compressor's failure thrown here.
  void finish() {
    rows_.close();
    compressor_.join();
    progress_.compressing = false;
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  struct Row {
    int first = 0;
    int lines = 0;
    std::vector<std::byte> cells;
    std::vector<LineSums> sums;  // of each line, or none: summed by the compressor
  };

  int row_lines() const { return std::min(tile_lines_, range_.end - first_); }

  void hand_over() {
    Row row{first_, row_lines(), std::move(held_), std::move(held_sums_)};
    held_ = {};
    held_sums_ = {};
    if (row.sums.size() != static_cast<std::size_t>(row.lines)) row.sums.clear();
    first_ += row.lines;
    // Closed only by the compressor, once it failed or the job is stopping.
    if (!rows_.push(std::move(row))) std::rethrow_exception(failure_ ? failure_ : std::make_exception_ptr(JobStopped()));
  }

  void compress() {
    try {
      Row row;
      while (rows_.pop(row)) {
        const auto start = std::chrono::steady_clock::now();
        EncodedRow encoded = encode_tile_row(request_, row.cells.data(), row.lines);
        seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ResultBand band(row.first, row.lines, std::move(encoded.bytes), std::move(encoded.sizes));
        band.sums = row.sums.empty() ? line_sums(request_, {row.first, row.lines, request_.columns,
                                                            request_.output_type, row.cells.data()})
                                     : std::move(row.sums);
        progress_.emit(std::move(band));
        progress_.handed(row.first + row.lines);
      }
    } catch (...) {
      failure_ = std::current_exception();
      rows_.close(true);
    }
  }

  const SmoothingRequest &request_;
  LineRange range_;
  int tile_lines_;
  PartProgress &progress_;
  double &seconds_;              // written by the compressor, read once it ended
  int first_;                    // the first line of the line of tiles being gathered
  std::vector<std::byte> held_;  // its lines so far
  std::vector<LineSums> held_sums_;  // their sums, where the smoothing gave them
  BoundedQueue<Row> rows_{1};
  std::exception_ptr failure_;
  std::thread compressor_;  // last: started once the rest is ready
};

std::string lines_text(int first, int end) {
  return end - first == 1 ? "line " + std::to_string(first)
                          : "lines " + std::to_string(first) + " to " + std::to_string(end - 1);
}

}  // namespace

int SmoothRanks::prepare() {
  request_.emplace(prepare_smoothing(options_));
  tune_gdal(*request_);
  // A COG is a copy of the whole raster with its overviews: rank 0 writes it.
  const char *single = std::getenv("DORVELUNE_MPI_SINGLE_WRITER");
  const bool one_writer = (single != nullptr && *single != '\0') || options_.format == OutputFormat::cog;
  tile_lines_ = one_writer ? 0 : output_tile_lines(*request_);
  return request_->lines;
}

InputFacts SmoothRanks::inputs() const {
  const SmoothingRequest &r = *request_;
  InputFacts facts;
  facts.push_back({"the DEM's size", std::to_string(r.columns) + " x " + std::to_string(r.lines)});
  double transform[6] = {0, 1, 0, 0, 0, 1};
  r.dem->GetGeoTransform(transform);
  std::string text;
  for (double value : transform) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%s%.17g", text.empty() ? "" : ", ", value);
    text += buffer;
  }
  facts.push_back({"the DEM's geotransform", text});
  facts.push_back({"the DEM's cell type", GDALGetDataTypeName(r.reference_type)});
  const InputFacts options = option_facts(options_);
  facts.insert(facts.end(), options.begin(), options.end());
  // Whether rank 0 writes every line or each rank places its own tiles:
  // once the options agree, only the environment can make them differ,
  // and the bands of one way cannot be written the other way.
  facts.push_back({"DORVELUNE_MPI_SINGLE_WRITER",
                   tile_lines_ == 0 ? "DORVELUNE_MPI_SINGLE_WRITER" : "no DORVELUNE_MPI_SINGLE_WRITER",
                   InputFact::Kind::given});
  std::string files;
  for (std::size_t k = 0; k < r.inputs.size(); ++k)
    files += (k == 0 ? "" : k + 1 < r.inputs.size() ? ", " : " and ") + r.inputs[k];
  facts.push_back({"the files read", files});
  // Sizes first: a file of another size is told as such, without reading it.
  for (const std::string &input : r.inputs) {
    VSIStatBufL status;
    const bool found = VSIStatL(input.c_str(), &status) == 0;
    facts.push_back({"the size of " + input, found ? std::to_string(status.st_size) + " bytes" : "no file"});
  }
  // A file no rank has (a sidecar GDAL would read if it were there) has no contents to compare.
  for (const std::string &input : r.inputs) {
    VSIStatBufL status;
    if (VSIStatL(input.c_str(), &status) == 0)
      facts.push_back({input, file_checksum(input), InputFact::Kind::contents});
    else
      facts.push_back({input, "no file", InputFact::Kind::contents});
  }
  return facts;
}

Report SmoothRanks::smooth(LineRange range, bool first_pass, const Emit &emit, const std::function<bool()> &stopping) {
  PartProgress progress{emit, stopping, range};
  std::optional<TileRowGather> rows;
  if (!first_pass && tile_lines_ > 0) rows.emplace(*request_, range, tile_lines_, progress, encode_seconds_);
  const BandSink sink = [&](const OutputBand &band) {
    if (first_pass) return;  // the cells are not wanted yet
    if (rows) return rows->take(band);
    const auto *cells = static_cast<const std::byte *>(band.cells);
    const std::size_t bytes = static_cast<std::size_t>(band.lines) * line_bytes(*request_);
    emit({band.first_line, band.lines, std::vector<std::byte>(cells, cells + bytes)});
    progress.handed(band.first_line + band.lines);
  };
  const SmoothTally tally = smooth_lines(*request_, range.first, range.end, sink, keep_going, &progress);
  if (rows) rows->finish();
  // Lines never handed over (after a refused cell) still count for the progress.
  progress.rest();
  return bytes_of(tally);
}

SmoothTally SmoothRanks::total(const std::vector<Report> &reports) const {
  SmoothTally all;
  for (const Report &report : reports) {
    SmoothTally part;
    if (report.size() != sizeof part)
      throw GeoError("a rank's counts of cells arrived with " + std::to_string(report.size()) + " bytes instead of " +
                     std::to_string(sizeof part));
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

// With the single writer, rank 0 compresses the whole output: that is the
// job's narrowest stage, and the other work on its node waits on it. So it
// compresses on every core of its node whatever --threads gives each rank's
// smoothing, unless --co NUM_THREADS says otherwise.
void SmoothRanks::open_output() {
  arrived_.assign(static_cast<std::size_t>(request_->lines), false);
  if (tile_lines_ > 0) {
    placed_ = std::make_unique<PlacedOutput>(*request_, tile_lines_);
    statistics_ = std::make_unique<OutputStatistics>(*request_);
    temporary_ = placed_->temporary();
    return;
  }
  std::vector<std::string> &creation = request_->options.creation;
  const bool given = std::any_of(creation.begin(), creation.end(),
                                 [](const std::string &option) { return option.rfind("NUM_THREADS=", 0) == 0; });
  if (!given) creation.insert(creation.begin(), "NUM_THREADS=ALL_CPUS");
  // Bands arrive from the ranks in any order: GDAL's COG driver copies them.
  output_ = std::make_unique<SmoothOutput>(*request_, false);
}

std::vector<std::byte> SmoothRanks::output_for_ranks() const {
  const auto *text = reinterpret_cast<const std::byte *>(temporary_.data());
  return {text, text + temporary_.size()};
}

void SmoothRanks::join_output(const std::vector<std::byte> &output) {
  temporary_.assign(reinterpret_cast<const char *>(output.data()), output.size());
}

void SmoothRanks::place(const ResultBand &band) {
  const auto start = std::chrono::steady_clock::now();
  place_tiles(temporary_, options_.out, band.bytes, band.offset);
  place_seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  placed_bytes_ += band.bytes.size();
  stop_point("band-written");
}

void SmoothRanks::report_timings(int rank) const {
  char line[200];
  std::snprintf(line, sizeof line, "timings: rank %d compressed for %.3f s, wrote %llu bytes in %.3f s\n", rank,
                encode_seconds_, static_cast<unsigned long long>(placed_bytes_), place_seconds_);
  show_on_console(ConsoleStream::error, line);
}

// Every line of the result comes once: a rank that saw other inputs, or a
// band lost or sent twice, must not make a file of mixed or missing lines.
void SmoothRanks::arrived(const ResultBand &band) {
  if (band.first_line < 0 || band.lines < 0 || band.first_line + band.lines > request_->lines)
    throw GeoError(lines_text(band.first_line, band.first_line + band.lines) + " of the result are beyond its " +
                   std::to_string(request_->lines) + " lines");
  for (int line = band.first_line; line < band.first_line + band.lines; ++line)
    if (arrived_[static_cast<std::size_t>(line)])
      throw GeoError(lines_text(band.first_line, band.first_line + band.lines) + " of the result arrived twice");
  std::fill_n(arrived_.begin() + band.first_line, band.lines, true);
}

void SmoothRanks::write(const ResultBand &band) {
  arrived(band);
  const std::string lines = lines_text(band.first_line, band.first_line + band.lines) + " of the result";
  if (placed_) {
    if (band.sums.size() != static_cast<std::size_t>(band.lines))
      throw GeoError(lines + " arrived as cells for rank 0 to write, where each rank places its own tiles");
    statistics_->add(band.first_line, band.sums);
    return placed_->record(band.first_line, band.offset, band.tiles);
  }
  if (band.placed())
    throw GeoError(lines + " arrived as tiles placed by their rank, where rank 0 writes every line");
  const std::size_t bytes = static_cast<std::size_t>(band.lines) * line_bytes(*request_);
  if (band.bytes.size() != bytes)
    throw GeoError(lines + " arrived with " + std::to_string(band.bytes.size()) + " bytes of cells instead of " +
                   std::to_string(bytes));
  output_->write({band.first_line, band.lines, request_->columns, request_->output_type, band.bytes.data()});
}

void SmoothRanks::commit(const std::vector<Report> &reports) {
  const SmoothTally all = total(reports);
  refuse_by_tally(*request_, all);
  const auto missing = std::find(arrived_.begin(), arrived_.end(), false);
  if (missing != arrived_.end()) {
    const int first = static_cast<int>(missing - arrived_.begin());
    const int end = static_cast<int>(std::find(missing, arrived_.end(), true) - arrived_.begin());
    throw GeoError(lines_text(first, end) + " of the result never arrived");
  }
  const ChangeSums change = change_in_elevations(*request_, all.change);
  if (placed_) {
    statistics_->set_change(change);
    placed_->commit(*statistics_);
  } else {
    output_->set_change(change);
    output_->commit();
  }
  show_on_console(ConsoleStream::output, smooth_report_text(options_, smooth_report(*request_, all)));
}

void SmoothRanks::abandon() noexcept {
  output_.reset();
  placed_.reset();
}
