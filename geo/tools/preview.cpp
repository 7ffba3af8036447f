/*
 * Draws a PNG with three panels side by side: the hillshaded input, the hillshaded result and
 * their difference in colour, with a legend below. Site rasters are turned into panels of metres
 * and shrunk to a common layout; GDAL's DEM tools then compute the shades and colours, which are
 * painted on a canvas. One colour table, sized by the largest drawn change, serves both the
 * difference and its legend. An optional mask is tinted over the two hillshades.
 */
#include "preview.h"

#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_utils.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/atomic_output.h"
#include "common/console_line.h"
#include "common/gdal_support.h"
#include "common/site.h"

namespace {

// Pixels of the picture, except for the font, which is the scale handed to draw_text.
constexpr int margin = 12;
constexpr int font = 2;
constexpr int title_height = 24;
constexpr int bar_gap = 10;
constexpr int bar_height = 12;
constexpr int label_gap = 6;
// Keeps titles from running into each other over narrow panels: "RESULT - INPUT" has 14
// characters, at scale 2 (14 x 6 - 1) x 2 = 166 pixels.
constexpr int smallest_slot = 200;
constexpr Rgb background{255, 255, 255};
constexpr Rgb ink{40, 40, 40};
constexpr Rgb river{20, 110, 255};

// Blue where the result is lower, red where it is higher, white where the
// smoothing left the cell as it was.
constexpr struct {
  double at;  // fraction of the legend's extent
  Rgb colour;
} diverging[] = {{-1.0, {33, 102, 172}}, {-0.5, {103, 169, 207}}, {0.0, unchanged},
                 {0.5, {239, 138, 98}},  {1.0, {178, 24, 43}}};

// Cells lie line after line, so the cell at line i and column j is cells[i * columns + j].
struct Panel {
  int lines;
  int columns;
  double pixel;  // metres
  std::vector<float> cells;
};

// A cell grid in metres, north up, as GDAL's DEM tools expect it.
Dataset grid_of(const Panel &panel) {
  Dataset grid = memory_raster(panel.lines, panel.columns, 1, GDT_Float32);
  write_channel(*grid->GetRasterBand(1), panel.cells);
  // Lines run southwards, hence the negative step. The cell size is in metres like the elevations,
  // so the hillshade gets slopes in their true proportion.
  double geotransform[6] = {0, panel.pixel, 0, 0, 0, -panel.pixel};
  grid->SetGeoTransform(geotransform);
  return grid;
}

// GDAL's averaging brings a large raster down to the panel's size.
Panel fit(const Panel &full, const PreviewLayout &layout) {
  if (layout.shrink == 1) return full;
  Dataset grid = grid_of(full);
  // Cells grow as their number shrinks: 30 metres at a shrink of 3 become 90, which keeps the
  // slopes right.
  Panel small{layout.panel_lines, layout.panel_columns, full.pixel * layout.shrink, {}};
  small.cells.resize(static_cast<std::size_t>(small.lines) * small.columns);
  GDALRasterIOExtraArg extra;
  INIT_RASTERIO_EXTRA_ARG(extra);
  extra.eResampleAlg = GRIORA_Average;
  CPLErrorReset();
  // Reading the whole raster into a smaller buffer is what makes GDAL resample it.
  if (grid->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, full.columns, full.lines, small.cells.data(), small.columns,
                                       small.lines, GDT_Float32, 0, 0, &extra) != CE_None)
    throw GeoError("cannot shrink the preview" + gdal_reason());
  return small;
}

// Runs one of gdaldem's modes on a panel and returns the result as a dataset in memory. The
// colours name a colour file for the colour relief and are null for the hillshade.
Dataset dem_processing(const Panel &panel, const char *processing, const char *colours, GDALProgressFunc progress) {
  Dataset grid = grid_of(panel);
  CPLStringList args;
  args.AddString("-of");
  args.AddString("MEM");
  // Without this the outermost cells, which lack neighbours on one side, would get no shade and
  // leave a frame around the panel.
  if (std::string(processing) == "hillshade") args.AddString("-compute_edges");
  GDALDEMProcessingOptions *options = GDALDEMProcessingOptionsNew(args.List(), nullptr);
  GDALDEMProcessingOptionsSetProgress(options, progress, nullptr);
  CPLErrorReset();
  int usage_error = FALSE;
  Dataset done(GDALDataset::FromHandle(
      GDALDEMProcessing("", GDALDataset::ToHandle(grid.get()), processing, colours, options, &usage_error)));
  // Freed before the check, so that the throw below does not leak them.
  GDALDEMProcessingOptionsFree(options);
  if (!done) throw GeoError(std::string("cannot compute the ") + processing + gdal_reason());
  return done;
}

std::vector<std::uint8_t> hillshade(const Panel &panel, GDALProgressFunc progress) {
  Dataset shade = dem_processing(panel, "hillshade", nullptr, progress);
  return read_channel<std::uint8_t>(*shade->GetRasterBand(1), nullptr);
}

// The colour table of gdaldem's colour relief, kept in GDAL's memory files.
class ColourTable {
 public:
  // The file's name is fixed, so only one table may exist at a time: a second would overwrite the
  // first, and whichever is destroyed first removes the file for both.
  explicit ColourTable(double metres) {
    VSILFILE *file = VSIFOpenL(path, "w");
    if (file == nullptr) throw GeoError("cannot write the colour table" + gdal_reason());
    // The fractions become metres here: an extent of 20 gives stops at -20, -10, 0, 10 and 20,
    // between which gdaldem blends the colours.
    for (const auto &stop : diverging) {
      char line[96];
      const int length = std::snprintf(line, sizeof line, "%.17g %d %d %d\n", stop.at * metres, stop.colour.red,
                                       stop.colour.green, stop.colour.blue);
      VSIFWriteL(line, 1, static_cast<std::size_t>(length), file);
    }
    VSIFCloseL(file);
  }
  ~ColourTable() { VSIUnlink(path); }
  ColourTable(const ColourTable &) = delete;
  ColourTable &operator=(const ColourTable &) = delete;
  static constexpr const char *path = "/vsimem/dorvelune-geo-colours.txt";
};

struct Colours {
  std::vector<std::uint8_t> red, green, blue;
};

// Takes the table itself and not a path, so that its file exists while GDAL reads it.
Colours colour_relief(const Panel &panel, const ColourTable &table, GDALProgressFunc progress) {
  Dataset relief = dem_processing(panel, "color-relief", table.path, progress);
  return {read_channel<std::uint8_t>(*relief->GetRasterBand(1), nullptr),
          read_channel<std::uint8_t>(*relief->GetRasterBand(2), nullptr),
          read_channel<std::uint8_t>(*relief->GetRasterBand(3), nullptr)};
}

// A round number of metres, at least the largest change, so that no cell
// lies beyond the ends of the scale.
double legend_extent(const std::vector<float> &difference) {
  double largest = 0;
  for (float d : difference) largest = std::max(largest, std::fabs(static_cast<double>(d)));
  // Nothing changed: the logarithm of 0 is no use, and the legend still needs a width.
  if (largest == 0) return 1;
  // The power of ten at or below the largest change. For 37 it is 10, and the first step to reach
  // 3.7 is 4, so the legend ends at 40.
  const double power = std::pow(10.0, std::floor(std::log10(largest)));
  for (double step : {1.0, 1.5, 2.0, 3.0, 4.0, 5.0, 6.0, 8.0, 10.0})
    if (step * power >= largest) return step * power;
  // Reached only if rounding in the logarithm or the power leaves even the step of 10 just short.
  return 10 * power;
}

// The unit is a capital because the font has no small letters; 40 gives "+40 M".
std::string metres_label(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%+g M", value);
  return text;
}

void draw_centred(Canvas &canvas, int centre, int y, const std::string &text) {
  draw_text(canvas, centre - text_width(text, font) / 2, y, text, font, ink);
}

void draw_shade(Canvas &canvas, const PreviewLayout &layout, int panel, const std::vector<std::uint8_t> &shade,
                const std::vector<float> &mask) {
  const int left = layout.left(panel);
  for (int i = 0; i < layout.panel_lines; ++i)
    for (int j = 0; j < layout.panel_columns; ++j) {
      const std::size_t k = static_cast<std::size_t>(i) * layout.panel_columns + j;
      const int grey = shade[k];
      Rgb colour{shade[k], shade[k], shade[k]};
      // After shrinking, a mask cell holds the river's share of its block. Any share above 0 is
      // drawn, so one river cell in a 3 x 3 block still shows and thin rivers do not vanish.
      if (!mask.empty() && mask[k] > 0)
        colour = {static_cast<std::uint8_t>((3 * grey + 7 * river.red) / 10),
                  static_cast<std::uint8_t>((3 * grey + 7 * river.green) / 10),
                  static_cast<std::uint8_t>((3 * grey + 7 * river.blue) / 10)};
      canvas.put(left + j, layout.top + i, colour);
    }
}

void draw_colours(Canvas &canvas, int left, int top, int columns, int lines, const Colours &colours) {
  for (int i = 0; i < lines; ++i)
    for (int j = 0; j < columns; ++j) {
      const std::size_t k = static_cast<std::size_t>(i) * columns + j;
      canvas.put(left + j, top + i, {colours.red[k], colours.green[k], colours.blue[k]});
    }
}

// The colour bar is the same colour relief applied to a ramp, so that the
// legend cannot disagree with the panel.
void draw_legend(Canvas &canvas, const PreviewLayout &layout, const ColourTable &table, double metres,
                 bool has_mask) {
  const int bar_top = layout.top + layout.panel_lines + bar_gap;
  const int label_top = bar_top + bar_height + label_gap;
  const int bar_left = layout.left(2);
  const int bar_columns = layout.panel_columns;
  Panel ramp{1, bar_columns, 1.0, std::vector<float>(static_cast<std::size_t>(bar_columns))};
  // Runs evenly from -metres at the left to +metres at the right: with 201 columns, column 100 is
  // 0. A bar of a single column takes 0, as the division would otherwise be by zero.
  for (int j = 0; j < bar_columns; ++j)
    ramp.cells[j] = static_cast<float>(bar_columns == 1 ? 0.0 : metres * (2.0 * j / (bar_columns - 1) - 1.0));
  const Colours line = colour_relief(ramp, table, nullptr);
  // The ramp is a single line, repeated down the height of the bar.
  for (int i = 0; i < bar_height; ++i) draw_colours(canvas, bar_left, bar_top + i, bar_columns, 1, line);
  draw_text(canvas, bar_left, label_top, metres_label(-metres), font, ink);
  draw_centred(canvas, bar_left + bar_columns / 2, label_top, "0");
  const std::string high = metres_label(metres);
  draw_text(canvas, bar_left + bar_columns - text_width(high, font), label_top, high, font, ink);

  if (!has_mask) return;
  // Only the two hillshades carry the mask, so its key stands under them, beside the difference's
  // bar.
  for (int panel : {0, 1}) {
    const int left = layout.left(panel);
    for (int i = 0; i < bar_height; ++i)
      for (int j = 0; j < bar_height; ++j) canvas.put(left + j, bar_top + i, river);
    draw_text(canvas, left + bar_height + 6, bar_top + (bar_height - text_height(font)) / 2, "MASK", font, ink);
  }
}

// Undoes the site's scale. A mask is passed with scale 1, which keeps its cells at 0 and 1.
Panel metres_of(const SiteRaster &raster, double scale, double pixel) {
  Panel panel{raster.descr.lines, raster.descr.columns, pixel, std::vector<float>(raster.cells.size())};
  for (std::size_t k = 0; k < raster.cells.size(); ++k) panel.cells[k] = static_cast<float>(raster.cells[k] / scale);
  return panel;
}

// The two rasters are later read with one shared index, which is only right if both have the same
// lines and columns.
void check_same_grid(const SiteRaster &a, const SiteRaster &b) {
  if (a.descr.lines != b.descr.lines || a.descr.columns != b.descr.columns)
    throw GeoError(b.raster.string() + " has " + std::to_string(b.descr.lines) + " lines x " +
                   std::to_string(b.descr.columns) + " columns, " + a.raster.string() + " " +
                   std::to_string(a.descr.lines) + " x " + std::to_string(a.descr.columns));
}

}  // namespace

// Panels are centred in their slots: 100 columns in a slot of 200 put panel 1 at 12 + 212 + 50 =
// 274.
int PreviewLayout::left(int panel) const {
  return margin + panel * (slot + margin) + (slot - panel_columns) / 2;
}

PreviewLayout preview_layout(int lines, int columns) {
  PreviewLayout layout;
  const int longest = std::max(lines, columns);
  // Rounded up, so the longer side never exceeds largest_panel: one cell more than that already
  // gives a shrink of 2. The panel sizes are rounded up too, so no side falls to 0.
  layout.shrink = (longest + PreviewLayout::largest_panel - 1) / PreviewLayout::largest_panel;
  layout.panel_columns = (columns + layout.shrink - 1) / layout.shrink;
  layout.panel_lines = (lines + layout.shrink - 1) / layout.shrink;
  layout.slot = std::max(layout.panel_columns, smallest_slot);
  layout.top = margin + title_height;
  // Three slots, each followed by a margin, after the first margin: slots of 200 give 12 + 3 x 212
  // = 648.
  layout.width = margin + 3 * (layout.slot + margin);
  layout.height = layout.top + layout.panel_lines + bar_gap + bar_height + label_gap + text_height(font) + margin;
  return layout;
}

PreviewReport write_preview(const PreviewOptions &options, GDALProgressFunc progress) {
  check_output(options.out);
  const SiteRaster dem = read_site_dem(options.site, options.dem);
  const SiteRaster result = read_site_dem(options.site, options.result);
  check_same_grid(dem, result);
  std::vector<std::string> inputs = {dem.raster.string(), descr_of(dem.raster).string(), result.raster.string(),
                                     descr_of(result.raster).string(), scale_record(options.site).string()};
  SiteRaster mask;
  if (!options.mask.empty()) {
    mask = read_site_mask(options.site, options.mask);
    check_same_grid(dem, mask);
    inputs.push_back(mask.raster.string());
    inputs.push_back(descr_of(mask.raster).string());
  }
  // Waits until the mask's files are in the list too, but comes before any drawing.
  refuse_overwrite({options.out}, inputs);
  refuse_site_files(options.out, options.site);

  const double scale = read_site_scale(options.site);
  double pixel = dem.descr.pixel_size;
  if (pixel <= 0) {
    print_message(descr_of(dem.raster).string() + " gives no pixel size: the hillshades take cells of 1 metre");
    pixel = 1;
  }
  PreviewReport report;
  report.layout = preview_layout(dem.descr.lines, dem.descr.columns);
  const PreviewLayout &layout = report.layout;

  const Panel input = fit(metres_of(dem, scale, pixel), layout);
  const Panel output = fit(metres_of(result, scale, pixel), layout);
  Panel difference = metres_of(result, scale, pixel);
  // Subtracted in double at full size, before any rounding to float: 20000001 and 20000000 are the
  // same float, and their difference would be lost. The panel made above only lends its shape, as
  // each of its cells is overwritten.
  for (std::size_t k = 0; k < difference.cells.size(); ++k)
    difference.cells[k] = static_cast<float>((result.cells[k] - static_cast<double>(dem.cells[k])) / scale);
  difference = fit(difference, layout);
  // Left empty without a mask, which draw_shade takes as nothing to tint.
  const std::vector<float> drawn_mask =
      options.mask.empty() ? std::vector<float>() : fit(metres_of(mask, 1, pixel), layout).cells;

  Canvas canvas(layout.width, layout.height, background);
  const char *titles[] = {"INPUT", "RESULT", "RESULT - INPUT"};
  for (int panel = 0; panel < 3; ++panel)
    draw_centred(canvas, layout.left(panel) + layout.panel_columns / 2, margin + (title_height - text_height(font)) / 2,
                 titles[panel]);
  draw_shade(canvas, layout, 0, hillshade(input, progress), drawn_mask);
  draw_shade(canvas, layout, 1, hillshade(output, progress), drawn_mask);
  // Measured on the shrunken difference, the one that is drawn; averaging can make its extremes
  // smaller than those of the full raster.
  report.legend_metres = legend_extent(difference.cells);
  // Has to outlive both the panel and the legend, which read its file.
  const ColourTable table(report.legend_metres);
  draw_colours(canvas, layout.left(2), layout.top, layout.panel_columns, layout.panel_lines,
               colour_relief(difference, table, progress));
  draw_legend(canvas, layout, table, report.legend_metres, !options.mask.empty());

  // Lines come first here, so the height stands before the width.
  Dataset picture = memory_raster(layout.height, layout.width, 3, GDT_Byte);
  write_channel(*picture->GetRasterBand(1), canvas.red);
  write_channel(*picture->GetRasterBand(2), canvas.green);
  write_channel(*picture->GetRasterBand(3), canvas.blue);
  write_whole("PNG", *picture, options.out, {}, progress);
  return report;
}
