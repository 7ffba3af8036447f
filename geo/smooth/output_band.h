// What the streaming hands to its sink: the cells of one block of a band of
// the result in the output's type, line after line.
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
  const LineSums *sums = nullptr;  // of each whole line, where the smoothing summed them already
  int first_column = 0;            // the block's columns: [first_column, first_column + columns)
  int line_columns = 0;            // of the raster's lines (0: columns, whole lines)
  bool whole_lines() const { return first_column == 0 && (line_columns == 0 || line_columns == columns); }
};
using BandSink = std::function<void(const OutputBand &)>;
