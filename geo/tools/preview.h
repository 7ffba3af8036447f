// preview: one picture of what a smoothing did. The hillshades of the input
// and of the result side by side, the mask drawn over both, and the
// difference (result minus input) on a diverging colour scale with its
// legend in metres.
#pragma once

#include <gdal.h>

#include <filesystem>
#include <string>

#include "canvas.h"

struct PreviewOptions {
  std::filesystem::path site;
  std::string dem;
  std::string result;
  std::string mask;  // empty: no mask drawn
  std::string out;   // a PNG file
};

// Where the parts of the picture lie. Rasters wider or taller than
// `largest_panel` (the site form's; the form of two GeoTIFFs takes its own)
// are shrunk by a whole factor so that the picture stays a size a screen
// shows.
struct PreviewLayout {
  static constexpr int largest_panel = 1000;
  int shrink;         // one panel pixel covers shrink x shrink cells
  int panel_columns;
  int panel_lines;
  int slot;           // width of each panel's place, title and legend included
  int top;            // first line of the panels
  int width;
  int height;
  int left(int panel) const;  // first column of panel 0 (input), 1 (result) or 2 (difference)
};

PreviewLayout preview_layout(int lines, int columns, int largest_panel = PreviewLayout::largest_panel);

// The colour of "no change" in the difference panel.
constexpr Rgb unchanged{255, 255, 255};

struct PreviewReport {
  PreviewLayout layout;
  double legend_metres;  // the colour scale runs from minus this to plus this
};

PreviewReport write_preview(const PreviewOptions &options, GDALProgressFunc progress);
