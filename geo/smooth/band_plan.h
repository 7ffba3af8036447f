// How a raster is smoothed band by band: result lines cut into bands, each
// with the DEM lines that its windows read (the window is shifted, never
// shrunk, at the raster's top and bottom borders, so a band at a border
// reads more lines on its inner side), and the lines of a band cut into
// column blocks, each with the DEM columns that its windows read.
#pragma once

#include <vector>

#include "schedule.h"

struct Band {
  int first;       // result lines [first, end)
  int end;
  int held_first;  // DEM lines [held_first, held_end) that their windows read
  int held_end;
  int lines() const { return end - first; }
  int held() const { return held_end - held_first; }
};

// A block of columns of a band, as Band is a block of lines: the window
// reaches the same columns around a cell as lines around it, so a block's
// cells are smoothed as a raster of its held columns alone, cell for cell
// as in the whole raster.
struct ColumnBlock {
  int first;       // result columns [first, end)
  int end;
  int held_first;  // DEM columns [held_first, held_end) that their windows read
  int held_end;
  int count() const { return end - first; }
  int held() const { return held_end - held_first; }
};

// Result lines [first, end) of a raster of `lines` lines in bands of
// `height` lines (the last one shorter), for window size n.
std::vector<Band> plan_bands(int first, int end, int height, int n, int lines);

// The columns of a raster of `columns` columns in blocks of `width` (the
// last one narrower), for window size n.
std::vector<ColumnBlock> plan_column_blocks(int width, int n, int columns);

// What the DEM and the options make a band hold beside the engine's planes
// (its held lines' cells and validity, its result lines' cells and
// protection).
struct BandBuffers {
  bool doubles = false;     // the reader's held lines as doubles (cells converted, or wider than the engine's)
  bool validity = false;    // cells may be nodata: the validity of the held lines goes to the engine
  bool holes = false;       // the result lines' holes, the cells written as nodata
  bool originals = false;   // a Float64 DEM's result lines as read, what its protected cells keep
  int output_cell = 1;      // bytes of a cell of the output
  int protection_read = 0;  // bytes of a cell of the protection as read: a mask raster's or the rivers burnt
};

// The bytes a band holds for each of its held DEM cells and each of its
// result cells, every buffer counted: the reader's lines (as doubles where
// they are read so) and their validity, the engine's planes (the held
// cells and the validity it is given, the result cells and their
// protection), the protection as read, the holes, a Float64 DEM's values
// and the converter's output cells.
struct BandCellBytes {
  double held;
  double result;
  double total() const { return held + result; }  // a line both held and a result line
};
BandCellBytes band_cell_bytes(const BandBuffers &buffers);

// The band height for a raster: bands of about band_budget bytes for its
// columns at `cell_bytes` a cell (band_cell_bytes().total()), whatever its
// lines, unless `asked` (> 0) says otherwise.
int band_height(int columns, int lines, int asked, double cell_bytes);

// The blocks that the streaming smooth cuts a raster into.
struct BlockShape {
  int lines;    // of a band
  int columns;  // of a block
};

// Whole lines where bands of band_height() lines are tall enough beside the
// window's n lines that their windows read again; otherwise, a raster so
// wide that such bands would be a few lines, bands of whole lines of
// `tile_lines` (the output's tiles, 0: strips) cut into blocks of columns
// of about band_budget bytes, so that every tile of the output is complete
// and compressed as soon as its block is smoothed. `asked_lines` and
// `asked_columns` (> 0) override the choice.
BlockShape block_shape(int columns, int lines, int n, int tile_lines, int asked_lines, int asked_columns,
                       double cell_bytes);
