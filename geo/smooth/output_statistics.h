// The statistics of the output's valid cells, as GDAL's own statistics name
// them (STATISTICS_MINIMUM, MAXIMUM, MEAN, STDDEV and VALID_PERCENT). Each
// line is summed on its own, and the lines are folded in their order
// whatever order the bands come in, so that the same cells give the same
// figures for any band height and any number of ranks.
#pragma once

#include <gdal_priv.h>

#include <map>
#include <vector>

#include "output_band.h"
#include "smooth_request.h"

// The sums of one line's valid cells.
struct LineSums {
  long long count = 0;
  long double sum = 0;
  long double squares = 0;
  double low = 0;
  double high = 0;
};

// The sums of each line of a band, in its order.
std::vector<LineSums> line_sums(const SmoothingRequest &request, const OutputBand &band);

class OutputStatistics {
 public:
  explicit OutputStatistics(const SmoothingRequest &request);

  void add(const OutputBand &band) { add(band.first_line, line_sums(request_, band)); }
  // The sums of lines first_line, first_line + 1, ...
  void add(int first_line, const std::vector<LineSums> &lines);

  // Nothing is written when no cell is valid.
  void write_into(GDALRasterBand &band) const;

 private:
  void fold(const LineSums &line);

  const SmoothingRequest &request_;
  std::map<int, LineSums> pending_;  // lines that came ahead of an earlier one
  int next_ = 0;
  LineSums total_;
};
