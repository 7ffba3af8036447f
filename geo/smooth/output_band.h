// What the streaming hands to its sink: the cells of one band of the result
// in the output's type, line after line.
#pragma once

#include <gdal.h>

#include <functional>

struct OutputBand {
  int first_line;
  int lines;
  int columns;
  GDALDataType type;
  const void *cells;
};
using BandSink = std::function<void(const OutputBand &)>;
