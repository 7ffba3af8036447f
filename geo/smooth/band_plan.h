// How a raster is smoothed band by band: result lines cut into bands, each
// with the DEM lines that its windows read (the window is shifted, never
// shrunk, at the raster's top and bottom borders, so a band at a border
// reads more lines on its inner side), and the lines of a band cut into
// column blocks, each with the DEM columns that its windows read.
#pragma once

#include <vector>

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

// Bytes of planes a band may take. Six bands are in flight at most (being
// read, smoothed and written, one waiting between each, and one coming back
// to the reader), besides the reader's buffers of one band.
constexpr long long band_budget = 16LL << 20;

// The band height for a raster: bands of about band_budget bytes for its
// columns, whatever its lines, unless `asked` (> 0) says otherwise.
int band_height(int columns, int lines, int asked);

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
BlockShape block_shape(int columns, int lines, int n, int tile_lines, int asked_lines, int asked_columns);
