// The rank layer on made-up bands, run under mpirun by the tests:
//   exchange_check LINES COLUMNS BAND_LINES [FAIL_AT_LINE]
// Every rank makes the bands of its lines, cell (i, j) = i * 7919 + j, cut at
// multiples of BAND_LINES; rank 0 places them in one plane, refuses a line
// that comes twice or a cell that is wrong, and at the end one that never
// came. With FAIL_AT_LINE, writing the band that holds that line fails, as a
// full disk would.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/gdal_support.h"
#include "console_output.h"
#include "mpi/mpi_session.h"
#include "mpi/rank_job.h"

namespace {

std::int32_t cell(int line, int column) { return line * 7919 + column; }

class MadeUpJob : public RankJob {
 public:
  MadeUpJob(int lines, int columns, int band_lines, int fail_at)
      : lines_(lines), columns_(columns), band_lines_(band_lines), fail_at_(fail_at) {}

  int prepare() override { return lines_; }

  void open_output() override { plane_.assign(static_cast<std::size_t>(lines_) * columns_, -1); }

  Report smooth(LineRange range, bool, const Emit &emit, const std::function<bool()> &) override {
    for (int first = range.first; first < range.end;) {
      const int end = std::min(range.end, (first / band_lines_ + 1) * band_lines_);
      ResultBand band{first, end - first, {}};
      std::vector<std::int32_t> cells;
      for (int i = first; i < end; ++i)
        for (int j = 0; j < columns_; ++j) cells.push_back(cell(i, j));
      band.bytes.resize(cells.size() * sizeof(std::int32_t));
      std::memcpy(band.bytes.data(), cells.data(), band.bytes.size());
      emit(std::move(band));
      first = end;
    }
    std::vector<std::byte> report(sizeof(int));
    const int count = range.count();
    std::memcpy(report.data(), &count, sizeof count);
    return report;
  }

  void write(const ResultBand &band) override {
    if (fail_at_ >= band.first_line && fail_at_ < band.first_line + band.lines)
      throw GeoError("cannot write line " + std::to_string(fail_at_));
    if (band.bytes.size() != static_cast<std::size_t>(band.lines) * columns_ * sizeof(std::int32_t))
      throw GeoError("a band of " + std::to_string(band.lines) + " lines came with the wrong size");
    const auto *cells = reinterpret_cast<const std::int32_t *>(band.bytes.data());
    for (int i = 0; i < band.lines; ++i)
      for (int j = 0; j < columns_; ++j) {
        const int line = band.first_line + i;
        std::int32_t &target = plane_[static_cast<std::size_t>(line) * columns_ + j];
        if (target != -1) throw GeoError("line " + std::to_string(line) + " came twice");
        target = cells[static_cast<std::size_t>(i) * columns_ + j];
        if (target != cell(line, j)) throw GeoError("line " + std::to_string(line) + " came wrong");
      }
  }

  void commit(const std::vector<Report> &reports) override {
    int counted = 0;
    for (const Report &report : reports) {
      int count = 0;
      std::memcpy(&count, report.data(), sizeof count);
      counted += count;
    }
    for (int line = 0; line < lines_; ++line)
      if (plane_[static_cast<std::size_t>(line) * columns_] == -1)
        throw GeoError("line " + std::to_string(line) + " never came");
    std::printf("%d lines from %zu ranks\n", counted, reports.size());
  }

  void abandon() noexcept override { plane_.clear(); }

 private:
  int lines_, columns_, band_lines_, fail_at_;
  std::vector<std::int32_t> plane_;
};

}  // namespace

int main(int argc, char **argv) {
  MpiSession mpi(argc, argv);
  if (argc < 4) return 2;
  MadeUpJob job(std::stoi(argv[1]), std::stoi(argv[2]), std::stoi(argv[3]), argc > 4 ? std::stoi(argv[4]) : -1);
  set_console_handler(print_console_text);
  return run_ranks(job, mpi.rank(), mpi.ranks(), nullptr);
}
