/*
 * Turns bands of cells into sums for each line, and those into the minimum, maximum, mean and
 * standard deviation set on a raster band. add_to_line_sums does the summing, with an integer path
 * for small types. OutputStatistics::add parks line sums in pending_ and folds the run that
 * continues from next_ into total_. write_into reads only total_ and change_, so it belongs after
 * the last add: lines still waiting behind a gap are not in its figures.
 */
#include "output_statistics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/dem_type.h"

void sum_lines(const SmoothingRequest &r, const OutputBand &band, int first, int end, LineSums *sums) {
  std::fill(sums + first, sums + end, LineSums{});
  add_to_line_sums(r, band, first, end, sums);
}

namespace {

// The cells of a type of at most 16 bits are whole numbers below 2^16: a
// line's sums are summed in integers, exactly, and added to its long double
// sums as they are, which gives the sums of the cells added one by one (the
// long double sums of whole numbers are exact below 2^64).
bool small_integers(GDALDataType type) {
  return type == GDT_Byte || type == GDT_Int16 || type == GDT_UInt16;
}

void add_small_integers(const SmoothingRequest &r, const std::vector<double> &values, LineSums &line) {
  long long count = 0, sum = 0;
  unsigned long long squares = 0;
  double low = line.low, high = line.high;
  for (const double v : values) {
    if (r.has_nodata && v == r.nodata_value) continue;
    // Cells counted in earlier blocks of the line matter too: with line.count at 5, the first cell
    // here is compared with the line's low instead of replacing it.
    low = line.count + count == 0 ? v : std::min(low, v);
    high = line.count + count == 0 ? v : std::max(high, v);
    const auto whole = static_cast<long long>(v);
    ++count;
    sum += whole;
    squares += static_cast<unsigned long long>(whole * whole);
  }
  line.low = low;
  line.high = high;
  line.count += count;
  line.sum += static_cast<long double>(sum);
  line.squares += static_cast<long double>(squares);
}

}  // namespace

void add_to_line_sums(const SmoothingRequest &r, const OutputBand &band, int first, int end, LineSums *sums) {
  const int size = GDALGetDataTypeSizeBytes(band.type);
  const auto *cells = static_cast<const GByte *>(band.cells);
  std::vector<double> values(static_cast<std::size_t>(band.columns));
  for (int i = first; i < end; ++i) {
    GDALCopyWords64(cells + static_cast<std::size_t>(i) * band.columns * size, band.type, size, values.data(),
                    GDT_Float64, sizeof(double), band.columns);
    // This comes before the nodata test, so nodata_value is compared with the signed value.
    if (r.signed_bytes)
      for (double &v : values) v = signed_byte(v);
    LineSums line = sums[i];
    // A square is at most 65535 * 65535, below 2^32, so fewer than 2^30 of them add up to less
    // than 2^62 and cannot wrap the 64-bit sum.
    if (small_integers(band.type) && band.columns < (1 << 30)) {
      add_small_integers(r, values, line);
      sums[i] = line;
      continue;
    }
    for (const double v : values) {
      // NaN equals nothing, itself included, so a NaN nodata value would slip past the comparison
      // alone.
      if (std::isnan(v) || (r.has_nodata && v == r.nodata_value)) continue;
      line.low = line.count == 0 ? v : std::min(line.low, v);
      line.high = line.count == 0 ? v : std::max(line.high, v);
      ++line.count;
      line.sum += v;
      line.squares += static_cast<long double>(v) * v;
    }
    sums[i] = line;
  }
}

std::vector<LineSums> line_sums(const SmoothingRequest &r, const OutputBand &band) {
  std::vector<LineSums> lines(static_cast<std::size_t>(band.lines));
  sum_lines(r, band, 0, band.lines, lines.data());
  return lines;
}

OutputStatistics::OutputStatistics(const SmoothingRequest &r) : request_(r) {}

void OutputStatistics::add(const OutputBand &band) {
  // Sums of part of a line would be folded as if whole and move next_ past that line.
  if (band.sums == nullptr && !band.whole_lines()) return;
  if (band.sums == nullptr)
    add(band.first_line, line_sums(request_, band));
  else
    add(band.first_line, std::vector<LineSums>(band.sums, band.sums + band.lines));
}

void OutputStatistics::add(int first_line, const std::vector<LineSums> &lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) pending_[first_line + static_cast<int>(i)] = lines[i];
  for (auto next = pending_.begin(); next != pending_.end() && next->first == next_; next = pending_.erase(next)) {
    fold(next->second);
    ++next_;
  }
}

void OutputStatistics::fold(const LineSums &line) {
  // An empty line's low and high are just the initial 0, which would pull the minimum or maximum
  // towards 0.
  if (line.count == 0) return;
  total_.low = total_.count == 0 ? line.low : std::min(total_.low, line.low);
  total_.high = total_.count == 0 ? line.high : std::max(total_.high, line.high);
  total_.count += line.count;
  total_.sum += line.sum;
  total_.squares += line.squares;
}

double mean_change(const ChangeSums &change) {
  return change.cells == 0 ? 0 : static_cast<double>(change.sum / change.cells);
}

double rms_change(const ChangeSums &change) {
  return change.cells == 0 ? 0 : static_cast<double>(std::sqrt(change.squares / change.cells));
}

std::string change_text(double change) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4g", change == 0 ? 0.0 : change);  // never "-0"
  return text;
}

void OutputStatistics::write_into(GDALRasterBand &channel) const {
  if (change_.cells > 0) {
    channel.SetMetadataItem("SMOOTHING_CHANGE_MEAN", change_text(mean_change(change_)).c_str());
    channel.SetMetadataItem("SMOOTHING_CHANGE_RMS", change_text(rms_change(change_)).c_str());
    channel.SetMetadataItem("SMOOTHING_CHANGE_MAXIMUM", change_text(change_.largest).c_str());
  }
  // The change items are already set here, so this return holds back only the cell statistics.
  if (total_.count == 0 || !request_.lossy.empty()) return;
  const long double mean = total_.sum / total_.count;
  // Mean of the squares less the square of the mean: cells 2 and 4 give 20 / 2 - 3 * 3 = 1.
  // Rounding can take nearly equal cells just below 0, where the square root would be NaN.
  const long double variance = std::max(0.0L, total_.squares / total_.count - mean * mean);
  channel.SetStatistics(total_.low, total_.high, static_cast<double>(mean), static_cast<double>(std::sqrt(variance)));
  const double cells = static_cast<double>(request_.lines) * static_cast<double>(request_.columns);
  char percent[32];
  std::snprintf(percent, sizeof percent, "%.4g", 100.0 * static_cast<double>(total_.count) / cells);
  channel.SetMetadataItem("STATISTICS_VALID_PERCENT", percent);
}
