// How a raster is smoothed band by band: result lines cut into bands, each
// with the DEM lines that its windows read (the window is shifted, never
// shrunk, at the raster's top and bottom borders, so a band at a border
// reads more lines on its inner side).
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

// Result lines [first, end) of a raster of `lines` lines in bands of
// `height` lines (the last one shorter), for window size n.
std::vector<Band> plan_bands(int first, int end, int height, int n, int lines);

// Bytes of planes a band may take. Six bands are in flight at most (being
// read, smoothed and written, one waiting between each, and one coming back
// to the reader), besides the reader's buffers of one band.
constexpr long long band_budget = 16LL << 20;

// The band height for a raster: bands of about band_budget bytes for its
// columns, whatever its lines, unless `asked` (> 0) says otherwise.
int band_height(int columns, int lines, int asked);
