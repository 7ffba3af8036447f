/*
 * Composes a PNG of three panels: the hillshades of a DEM and of a result, and the coloured
 * difference between them. The layout is worked out first from the raster's size, and the panels
 * and drawing routines take their positions from it. Stored cells become metres in metres_of, then
 * fit averages them down to panel size. Everything is drawn on a canvas in memory, and the file is
 * written only once the canvas is complete.
 */
#include "preview.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "common/atomic_output.h"
#include "common/warnings.h"
#include "common/gdal_support.h"
#include "common/site.h"
#include "preview_parts.h"

namespace {

using namespace preview_parts;

// GDAL's averaging brings a large raster down to the panel's size.
Panel fit(const Panel &full, const PreviewLayout &layout) {
  // The cell size grows with the shrinking, so that slopes keep their steepness: 30 metre cells
  // shrunk by 3 become 90 metre ones. Asking RasterIO for a buffer smaller than the window is what
  // makes GDAL resample.
  if (layout.shrink == 1) return full;
  Dataset grid = grid_of(full);
  Panel small{layout.panel_lines, layout.panel_columns, full.pixel * layout.shrink, {}};
  small.cells.resize(static_cast<std::size_t>(small.lines) * small.columns);
  GDALRasterIOExtraArg extra;
  INIT_RASTERIO_EXTRA_ARG(extra);
  extra.eResampleAlg = GRIORA_Average;
  CPLErrorReset();
  if (grid->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, full.columns, full.lines, small.cells.data(), small.columns,
                                       small.lines, GDT_Float32, 0, 0, &extra) != CE_None)
    throw GeoError("cannot shrink the preview" + gdal_reason());
  return small;
}

// Undoes the site's scale: a stored 1234 at scale 10 is 123.4 metres. The mask passes through with
// scale 1, which keeps its values.
Panel metres_of(const SiteRaster &raster, double scale, double pixel) {
  Panel panel{raster.descr.lines, raster.descr.columns, pixel, std::vector<float>(raster.cells.size())};
  for (std::size_t k = 0; k < raster.cells.size(); ++k) panel.cells[k] = static_cast<float>(raster.cells[k] / scale);
  return panel;
}

// Compares sizes only, not georeferencing. The difference is taken cell by cell with one index, so
// it needs equal sizes.
void check_same_grid(const SiteRaster &a, const SiteRaster &b) {
  if (a.descr.lines != b.descr.lines || a.descr.columns != b.descr.columns)
    throw GeoError(b.raster.string() + " has " + std::to_string(b.descr.lines) + " lines x " +
                   std::to_string(b.descr.columns) + " columns, " + a.raster.string() + " " +
                   std::to_string(a.descr.lines) + " x " + std::to_string(a.descr.columns));
}

}  // namespace

// Centres the panel in its slot: with a slot of 200 and 100 panel columns, panel 1 starts at 12 +
// 212 + 50 = 274.
int PreviewLayout::left(int panel) const {
  return margin + panel * (slot + margin) + (slot - panel_columns) / 2;
}

// Divisions round up, so no panel exceeds `largest_panel` and no partial row of cells is dropped:
// 1200 lines by 2500 columns shrink by 3 to 400 by 834, and the picture is 12 + 3 * 846 = 2550
// wide. Lines and columns must be positive, since a shrink of 0 would divide by zero.
PreviewLayout preview_layout(int lines, int columns, int largest_panel) {
  PreviewLayout layout;
  const int longest = std::max(lines, columns);
  layout.shrink = (longest + largest_panel - 1) / largest_panel;
  layout.panel_columns = (columns + layout.shrink - 1) / layout.shrink;
  layout.panel_lines = (lines + layout.shrink - 1) / layout.shrink;
  // A narrow raster still needs room for its title: the 14 characters of the longest take 83 dots,
  // 166 pixels at font scale 2.
  layout.slot = std::max(layout.panel_columns, smallest_slot);
  layout.top = margin + title_height;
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
  refuse_overwrite({options.out}, inputs);
  refuse_site_files(options.out, options.site);

  const double scale = read_site_scale(options.site);
  double pixel = dem.descr.pixel_size;
  if (pixel <= 0) {
    warn(descr_of(dem.raster).string() + " gives no pixel size: the hillshades take cells of 1 metre");
    pixel = 1;
  }
  PreviewReport report;
  report.layout = preview_layout(dem.descr.lines, dem.descr.columns);
  const PreviewLayout &layout = report.layout;

  const Panel input = fit(metres_of(dem, scale, pixel), layout);
  const Panel output = fit(metres_of(result, scale, pixel), layout);
  // metres_of only gives the panel its shape here; the loop overwrites its cells. Subtracting
  // stored values in double and rounding to float once keeps small changes that two rounded floats
  // could lose.
  Panel difference = metres_of(result, scale, pixel);
  for (std::size_t k = 0; k < difference.cells.size(); ++k)
    difference.cells[k] = static_cast<float>((result.cells[k] - static_cast<double>(dem.cells[k])) / scale);
  difference = fit(difference, layout);
  // Averaging leaves fractions in the mask: one river cell among four gives 0.25. draw_shade tints
  // whatever is above 0, so thin rivers survive the shrinking.
  const std::vector<float> drawn_mask =
      options.mask.empty() ? std::vector<float>() : fit(metres_of(mask, 1, pixel), layout).cells;

  Canvas canvas(layout.width, layout.height, background);
  const char *const titles[] = {"INPUT", "RESULT", "RESULT - INPUT"};
  draw_titles(canvas, layout, titles);
  draw_shade(canvas, layout, 0, hillshade(input, progress), drawn_mask);
  draw_shade(canvas, layout, 1, hillshade(output, progress), drawn_mask);
  // Taken from the shrunk difference, the one drawn: a lone 8 metre change among four cells counts
  // as 2 metres.
  report.legend_metres = legend_extent(difference.cells);
  // Must stay alive until the legend is drawn, since both the panel and the bar read its file.
  const ColourTable table(report.legend_metres);
  draw_colours(canvas, layout.left(2), layout.top, layout.panel_columns, layout.panel_lines,
               colour_relief(difference, table, progress));
  draw_legend(canvas, layout, table, report.legend_metres, options.mask.empty() ? nullptr : "MASK");

  // Only the colour planes are written; the canvas's alpha plane is not used.
  Dataset picture = memory_raster(layout.height, layout.width, 3, GDT_Byte);
  write_channel(*picture->GetRasterBand(1), canvas.red);
  write_channel(*picture->GetRasterBand(2), canvas.green);
  write_channel(*picture->GetRasterBand(3), canvas.blue);
  write_whole("PNG", *picture, options.out, {}, progress);
  return report;
}
