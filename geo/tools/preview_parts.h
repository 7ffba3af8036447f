// What both forms of preview draw with: a panel of elevations in metres,
// its hillshade and colour relief by GDAL's DEM tools, the diverging colour
// scale of the difference, and the titles and legend around the panels.
#pragma once

#include <gdal.h>

#include <cstdint>
#include <string>
#include <vector>

#include "canvas.h"
#include "common/gdal_support.h"
#include "preview.h"

namespace preview_parts {

constexpr int margin = 12;
constexpr int font = 2;
constexpr int title_height = 24;
constexpr int bar_gap = 10;
constexpr int bar_height = 12;
constexpr int label_gap = 6;
constexpr int smallest_slot = 200;
constexpr Rgb background{255, 255, 255};
constexpr Rgb ink{40, 40, 40};
constexpr Rgb river{20, 110, 255};

struct Panel {
  int lines;
  int columns;
  double pixel;  // metres
  std::vector<float> cells;
  double pixel_lines = 0;  // metres north-south, when it differs from `pixel`
  bool has_nodata = false;  // NaN cells are nodata
};

// A cell grid in metres, north up, as GDAL's DEM tools expect it.
Dataset grid_of(const Panel &panel);

std::vector<std::uint8_t> hillshade(const Panel &panel, GDALProgressFunc progress);

// The colour table of gdaldem's colour relief, kept in GDAL's memory files.
class ColourTable {
 public:
  explicit ColourTable(double metres);
  ~ColourTable();
  ColourTable(const ColourTable &) = delete;
  ColourTable &operator=(const ColourTable &) = delete;
  static constexpr const char *path = "/vsimem/dorvelune-geo-colours.txt";
};

struct Colours {
  std::vector<std::uint8_t> red, green, blue;
};

Colours colour_relief(const Panel &panel, const ColourTable &table, GDALProgressFunc progress);

// A round number of metres, at least the largest change.
double legend_extent(const std::vector<float> &difference);

void draw_centred(Canvas &canvas, int centre, int y, const std::string &text);
void draw_titles(Canvas &canvas, const PreviewLayout &layout, const char *const titles[3]);
// The hillshade in grey, the cells where `lines` is above 0 tinted blue.
void draw_shade(Canvas &canvas, const PreviewLayout &layout, int panel, const std::vector<std::uint8_t> &shade,
                const std::vector<float> &lines);
void draw_colours(Canvas &canvas, int left, int top, int columns, int lines, const Colours &colours);
// The colour bar under the difference, and the swatch of the lines drawn
// over the hillshades when `lines_label` is not null.
void draw_legend(Canvas &canvas, const PreviewLayout &layout, const ColourTable &table, double metres,
                 const char *lines_label);

}  // namespace preview_parts
