/*
 * Turns panels of metres into grey or coloured bytes with GDAL's DEM tools and draws them, with
 * titles and a legend, on a canvas. A panel becomes a memory dataset in grid_of, passes through
 * dem_processing, and comes back as bytes in line order that the drawing functions index the same
 * way. Colour relief reads its stops from a memory file owned by a ColourTable, so the table must
 * be alive during each such call. Panel and legend share one table and thus one set of colours.
 */
#include "preview_parts.h"

#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_utils.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace preview_parts {

namespace {

// Blue where the result is lower, red where it is higher, white where the
// smoothing left the cell as it was.
constexpr struct {
  // With an extent of 4 metres the stop at -0.5 lies at -2 metres; GDAL blends the colours
  // linearly between stops.
  double at;  // fraction of the legend's extent
  Rgb colour;
} diverging[] = {{-1.0, {33, 102, 172}}, {-0.5, {103, 169, 207}}, {0.0, unchanged},
                 {0.5, {239, 138, 98}},  {1.0, {178, 24, 43}}};

// `processing` is the name of a gdaldem mode, and `colours` the path of the colour table, or null
// for the hillshade. The result is a dataset in memory that the caller owns.
Dataset dem_processing(const Panel &panel, const char *processing, const char *colours, GDALProgressFunc progress) {
  Dataset grid = grid_of(panel);
  CPLStringList args;
  args.AddString("-of");
  args.AddString("MEM");
  // A hillshade looks at the eight neighbours of a cell. Without this option the outermost cells
  // would get the nodata value 0 and frame the panel in black.
  if (std::string(processing) == "hillshade") args.AddString("-compute_edges");
  GDALDEMProcessingOptions *options = GDALDEMProcessingOptionsNew(args.List(), nullptr);
  GDALDEMProcessingOptionsSetProgress(options, progress, nullptr);
  CPLErrorReset();
  int usage_error = FALSE;
  Dataset done(GDALDataset::FromHandle(
      GDALDEMProcessing("", GDALDataset::ToHandle(grid.get()), processing, colours, options, &usage_error)));
  GDALDEMProcessingOptionsFree(options);
  if (!done) throw GeoError(std::string("cannot compute the ") + processing + gdal_reason());
  return done;
}

// The sign is printed for positive values too: 1.5 gives "+1.5 M". The unit is a capital because
// the canvas font has no small letters.
std::string metres_label(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%+g M", value);
  return text;
}

}  // namespace

// NaN cells are declared nodata, so that the hillshade of their neighbours
// leaves them out instead of falling into them.
Dataset grid_of(const Panel &panel) {
  Dataset grid = memory_raster(panel.lines, panel.columns, 1, GDT_Float32);
  write_channel(*grid->GetRasterBand(1), panel.cells);
  // 0 in `pixel_lines` means square cells. With 20 across and 30 north-south the steps are 20 and
  // -30; the negative one puts north at the top. The origin can be 0 because slopes depend on the
  // steps alone.
  const double north_south = panel.pixel_lines > 0 ? panel.pixel_lines : panel.pixel;
  double geotransform[6] = {0, panel.pixel, 0, 0, 0, -north_south};
  grid->SetGeoTransform(geotransform);
  if (panel.has_nodata) grid->GetRasterBand(1)->SetNoDataValue(std::numeric_limits<double>::quiet_NaN());
  return grid;
}

// Gives one grey byte per panel cell. Elevations and cell sizes are both in metres, so GDAL needs
// no ratio between vertical and horizontal units.
std::vector<std::uint8_t> hillshade(const Panel &panel, GDALProgressFunc progress) {
  Dataset shade = dem_processing(panel, "hillshade", nullptr, progress);
  return read_channel<std::uint8_t>(*shade->GetRasterBand(1), nullptr);
}

// Writes one text line per stop, its fraction turned into metres: an extent of 1.5 starts with
// "-1.5 33 102 172". `metres` must be above 0, or the stops would coincide. The path is shared by
// all tables, so two must not be alive at once: the second would overwrite the first.
ColourTable::ColourTable(double metres) {
  VSILFILE *file = VSIFOpenL(path, "w");
  if (file == nullptr) throw GeoError("cannot write the colour table" + gdal_reason());
  for (const auto &stop : diverging) {
    char line[96];
    const int length = std::snprintf(line, sizeof line, "%.17g %d %d %d\n", stop.at * metres, stop.colour.red,
                                     stop.colour.green, stop.colour.blue);
    VSIFWriteL(line, 1, static_cast<std::size_t>(length), file);
  }
  VSIFCloseL(file);
}

// Memory files last until they are unlinked, even when closed.
ColourTable::~ColourTable() { VSIUnlink(path); }

// Only the static path of `table` is read; asking for the object makes the caller hold one, and
// with it the file.
Colours colour_relief(const Panel &panel, const ColourTable &table, GDALProgressFunc progress) {
  Dataset relief = dem_processing(panel, "color-relief", table.path, progress);
  return {read_channel<std::uint8_t>(*relief->GetRasterBand(1), nullptr),
          read_channel<std::uint8_t>(*relief->GetRasterBand(2), nullptr),
          read_channel<std::uint8_t>(*relief->GetRasterBand(3), nullptr)};
}

// So that no cell lies beyond the ends of the scale; nodata cells (NaN)
// have no change to show.
double legend_extent(const std::vector<float> &difference) {
  double largest = 0;
  for (float d : difference)
    if (!std::isnan(d)) largest = std::max(largest, std::fabs(static_cast<double>(d)));
  // No change at all, or nothing but NaN, gives 1: the logarithm of 0 is not finite, and an extent
  // of 0 would put all colour stops at one value.
  if (largest == 0) return 1;
  // The power of ten at or below the largest change, which the steps then multiply: 27 gives 10,
  // and the first step to reach it is 3, so 30; 0.7 gives 0.1 and then 0.8.
  const double power = std::pow(10.0, std::floor(std::log10(largest)));
  for (double step : {1.0, 1.5, 2.0, 3.0, 4.0, 5.0, 6.0, 8.0, 10.0})
    if (step * power >= largest) return step * power;
  return 10 * power;
}

// `centre` is a column of the canvas: a text 166 wide centred on 100 starts at 17.
void draw_centred(Canvas &canvas, int centre, int y, const std::string &text) {
  draw_text(canvas, centre - text_width(text, font) / 2, y, text, font, ink);
}

void draw_titles(Canvas &canvas, const PreviewLayout &layout, const char *const titles[3]) {
  for (int panel = 0; panel < 3; ++panel)
    draw_centred(canvas, layout.left(panel) + layout.panel_columns / 2, margin + (title_height - text_height(font)) / 2,
                 titles[panel]);
}

// `shade` must match the panel's size, and so must `lines` unless it is empty, which means nothing
// to tint. A tinted pixel keeps three tenths of its grey so that the relief shows through: grey
// 180 becomes 68, 131, 232.
void draw_shade(Canvas &canvas, const PreviewLayout &layout, int panel, const std::vector<std::uint8_t> &shade,
                const std::vector<float> &lines) {
  const int left = layout.left(panel);
  for (int i = 0; i < layout.panel_lines; ++i)
    for (int j = 0; j < layout.panel_columns; ++j) {
      const std::size_t k = static_cast<std::size_t>(i) * layout.panel_columns + j;
      const int grey = shade[k];
      Rgb colour{shade[k], shade[k], shade[k]};
      if (!lines.empty() && lines[k] > 0)
        colour = {static_cast<std::uint8_t>((3 * grey + 7 * river.red) / 10),
                  static_cast<std::uint8_t>((3 * grey + 7 * river.green) / 10),
                  static_cast<std::uint8_t>((3 * grey + 7 * river.blue) / 10)};
      canvas.put(left + j, layout.top + i, colour);
    }
}

// Takes a plain position and size instead of a layout, so that it can draw a whole panel or a
// single line of the colour bar.
void draw_colours(Canvas &canvas, int left, int top, int columns, int lines, const Colours &colours) {
  for (int i = 0; i < lines; ++i)
    for (int j = 0; j < columns; ++j) {
      // Widened before the multiplication, so that the index is not limited to the range of int.
      const std::size_t k = static_cast<std::size_t>(i) * columns + j;
      canvas.put(left + j, top + i, {colours.red[k], colours.green[k], colours.blue[k]});
    }
}

// The colour bar is the same colour relief applied to a ramp, so that the
// legend cannot disagree with the panel.
void draw_legend(Canvas &canvas, const PreviewLayout &layout, const ColourTable &table, double metres,
                 const char *lines_label) {
  const int bar_top = layout.top + layout.panel_lines + bar_gap;
  const int label_top = bar_top + bar_height + label_gap;
  const int bar_left = layout.left(2);
  const int bar_columns = layout.panel_columns;
  Panel ramp{1, bar_columns, 1.0, std::vector<float>(static_cast<std::size_t>(bar_columns))};
  // Runs evenly from -metres to +metres: 5 columns and 4 metres give -4, -2, 0, 2, 4. A single
  // column takes 0, as the formula would divide by zero.
  for (int j = 0; j < bar_columns; ++j)
    ramp.cells[j] = static_cast<float>(bar_columns == 1 ? 0.0 : metres * (2.0 * j / (bar_columns - 1) - 1.0));
  const Colours line = colour_relief(ramp, table, nullptr);
  // The ramp is one line high, so the same line is drawn again for each line of the bar.
  for (int i = 0; i < bar_height; ++i) draw_colours(canvas, bar_left, bar_top + i, bar_columns, 1, line);
  draw_text(canvas, bar_left, label_top, metres_label(-metres), font, ink);
  draw_centred(canvas, bar_left + bar_columns / 2, label_top, "0");
  const std::string high = metres_label(metres);
  // Aligned by its right end, so that the label finishes where the bar does.
  draw_text(canvas, bar_left + bar_columns - text_width(high, font), label_top, high, font, ink);

  if (lines_label == nullptr) return;
  // Both hillshades carry the tint, so each gets a swatch. It shows the full river colour, without
  // the grey mixed in on the panel. The label is 14 high beside a swatch of 12 and so starts one
  // line above it.
  for (int panel : {0, 1}) {
    const int left = layout.left(panel);
    for (int i = 0; i < bar_height; ++i)
      for (int j = 0; j < bar_height; ++j) canvas.put(left + j, bar_top + i, river);
    draw_text(canvas, left + bar_height + 6, bar_top + (bar_height - text_height(font)) / 2, lines_label, font, ink);
  }
}

}  // namespace preview_parts
