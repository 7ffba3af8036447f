// The statistics of the output's valid cells, as GDAL's own statistics name
// them (STATISTICS_MINIMUM, MAXIMUM, MEAN, STDDEV and VALID_PERCENT). Each
// line is summed on its own, and the lines are folded in their order
// whatever order the bands come in, so that the same cells give the same
// figures for any band height and any number of ranks.
#pragma once

#include <gdal_priv.h>

#include <map>
#include <string>
#include <vector>

#include "output_band.h"
#include "smooth_request.h"

// The sums of each line of a band, in its order.
std::vector<LineSums> line_sums(const SmoothingRequest &request, const OutputBand &band);

// The sums of the band's lines [first, end), into sums[first] to sums[end - 1].
void sum_lines(const SmoothingRequest &request, const OutputBand &band, int first, int end, LineSums *sums);

// The same sums run on over the band's cells from those already in
// sums[first] to sums[end - 1]: a line summed block after block, left to
// right, has the sums of the whole line.
void add_to_line_sums(const SmoothingRequest &request, const OutputBand &band, int first, int end, LineSums *sums);

// What the smoothing changed, as the report and OUT's metadata give it:
// the mean, the root mean square and the largest absolute change, "%.4g".
double mean_change(const ChangeSums &change);
double rms_change(const ChangeSums &change);
std::string change_text(double change);

class OutputStatistics {
 public:
  explicit OutputStatistics(const SmoothingRequest &request);

  // The change over the smoothed cells, written with the statistics as
  // SMOOTHING_CHANGE_MEAN, _RMS and _MAXIMUM (in the DEM's elevation units).
  void set_change(const ChangeSums &change) { change_ = change; }

  // The band's own sums, or those of its cells; a block of lines without
  // the sums of its whole lines adds nothing.
  void add(const OutputBand &band);
  // The sums of lines first_line, first_line + 1, ...
  void add(int first_line, const std::vector<LineSums> &lines);

  // Nothing is written when no cell is valid.
  void write_into(GDALRasterBand &channel) const;

 private:
  void fold(const LineSums &line);

  const SmoothingRequest &request_;
  std::map<int, LineSums> pending_;  // lines that came ahead of an earlier one
  int next_ = 0;
  LineSums total_;
  ChangeSums change_;
};
