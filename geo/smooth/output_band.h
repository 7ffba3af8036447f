// What the streaming hands to its sink: the cells of one band of the result
// in the output's type, line after line.
#pragma once

#include <gdal.h>

#include <functional>

// The sums of one line's valid cells, for the output's statistics.
struct LineSums {
  long long count = 0;
  long double sum = 0;
  long double squares = 0;
  double low = 0;
  double high = 0;
};

struct OutputBand {
  int first_line;
  int lines;
  int columns;
  GDALDataType type;
  const void *cells;
  const LineSums *sums = nullptr;  // of each line, where the smoothing summed them already
};
using BandSink = std::function<void(const OutputBand &)>;
