/*
 * Turns the first band of a georeferenced raster into a site's 16-bit or 32-bit integer raster.
 * import_dem checks the options, reads the band as doubles, settles the cells without a value,
 * then scales, rounds and range-checks the rest, all before the raster is written. The elevations
 * and their validity mask share one index per cell, so they must keep the same length and order.
 * Refusals leave as GeoError; a raster that was written is followed by the record of its scale, to
 * which later imports into the site are held.
 */
#include "import.h"

#include <gdal_alg.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "cell_size.h"
#include "gdal_support.h"
#include "site.h"

namespace fs = std::filesystem;

// GDAL's ENVI driver writes cells in the host's byte order, and the
// program's rasters are little-endian.
static_assert(std::endian::native == std::endian::little, "import writes its rasters in the host's byte order");

namespace {

struct Range {
  double low;
  double high;
};

// Both limits are inclusive, and a double holds them exactly. 16-bit cells are unsigned, so a
// negative elevation needs 32 bits; check_options has refused every other width before this is
// called.
Range cell_range(int bits) {
  if (bits == 16) return {0, 65535};
  return {static_cast<double>(std::numeric_limits<std::int32_t>::min()),
          static_cast<double>(std::numeric_limits<std::int32_t>::max())};
}

std::string count_text(long long count, const char *what) {
  return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

// Cells that hold the band's nodata value or no number at all; 0 marks them.
std::vector<std::uint8_t> valid_cells(GDALRasterBand &band, const std::vector<double> &elevations,
                                      long long &missing) {
  // The mask band is 0 where GDAL counts a cell as nodata. NaN is tested separately because a band
  // can hold NaN without declaring it as its nodata value.
  std::vector<std::uint8_t> valid = read_band<std::uint8_t>(*band.GetMaskBand(), nullptr);
  missing = 0;
  for (std::size_t k = 0; k < valid.size(); ++k) {
    if (std::isnan(elevations[k])) valid[k] = 0;
    if (valid[k] == 0) ++missing;
  }
  return valid;
}

// GDAL's inverse-distance filling, with a search distance that reaches
// across the whole grid so that no cell is left unfilled.
void fill_nodata(std::vector<double> &elevations, const std::vector<std::uint8_t> &valid, int lines, int columns,
                 GDALProgressFunc progress) {
  Dataset values = memory_raster(lines, columns, 1, GDT_Float64);
  Dataset mask = memory_raster(lines, columns, 1, GDT_Byte);
  // NaN in the gaps lets to_cells recognise a cell that the filling did not reach; a leftover
  // nodata number would pass there for an elevation.
  for (std::size_t k = 0; k < valid.size(); ++k)
    if (valid[k] == 0) elevations[k] = std::numeric_limits<double>::quiet_NaN();
  write_band(*values->GetRasterBand(1), elevations);
  write_band(*mask->GetRasterBand(1), valid);
  // The diagonal of the grid in cells: 300 lines by 400 columns give 500, at least the distance
  // between any two cells.
  const double reach = std::hypot(static_cast<double>(lines), static_cast<double>(columns));
  CPLErrorReset();
  if (GDALFillNodata(values->GetRasterBand(1), mask->GetRasterBand(1), reach, 0, 0, nullptr, progress, nullptr) !=
      CE_None)
    throw GeoError("cannot fill the nodata cells" + gdal_reason());
  elevations = read_band<double>(*values->GetRasterBand(1), nullptr);
}

// Runs before the scaling, so a replacement is in the DEM's units and is scaled with the rest: V =
// 5 at scale 10 is stored as 50. A grid without a single valid cell is refused even when filling
// or a replacement was asked for.
void settle_nodata(const ImportOptions &options, std::vector<double> &elevations, const std::vector<std::uint8_t> &valid,
                   long long missing, int lines, int columns, GDALProgressFunc progress) {
  if (missing == 0) return;
  if (missing == static_cast<long long>(valid.size())) throw GeoError(options.dem + " holds no elevation at all");
  if (options.nodata_fill) {
    fill_nodata(elevations, valid, lines, columns, progress);
  } else if (options.nodata_value) {
    for (std::size_t k = 0; k < valid.size(); ++k)
      if (valid[k] == 0) elevations[k] = *options.nodata_value;
  } else {
    throw GeoError(options.dem + " has " + count_text(missing, "nodata cell") +
                   "; fill them with --nodata-fill or replace them with --nodata-value V");
  }
}

// Scaled and rounded to the nearest integer, half away from zero.
template <typename T>
std::vector<T> to_cells(const ImportOptions &options, const std::vector<double> &elevations, long long &clamped) {
  const Range range = cell_range(options.bits);
  std::vector<T> cells(elevations.size());
  long long outside = 0;
  double lowest = range.low;
  double highest = range.high;
  for (std::size_t k = 0; k < elevations.size(); ++k) {
    // Rounding comes before the range test, so in 16-bit cells 65535.4 becomes 65535 and fits,
    // while 65535.5 becomes 65536 and counts as outside.
    double v = std::round(elevations[k] * options.scale);
    if (std::isnan(v)) throw GeoError(options.dem + " still holds nodata after filling");
    if (v < range.low || v > range.high) {
      // The first value outside replaces both limits, so the message gives the span of the
      // offending values alone: -3 and 70000 in 16-bit cells read "from -3 to 70000".
      if (outside == 0) lowest = highest = v;
      lowest = std::min(lowest, v);
      highest = std::max(highest, v);
      ++outside;
      v = std::clamp(v, range.low, range.high);
    }
    // The value must lie within T by now, since converting a double beyond the range of an integer
    // type is undefined. Without --clamp these cells are dropped by the refusal below.
    cells[k] = static_cast<T>(v);
  }
  if (outside > 0 && !options.clamp) {
    char detail[160];
    std::snprintf(detail, sizeof detail, " (scaled values from %.0f to %.0f) outside %.0f..%.0f", lowest, highest,
                  range.low, range.high);
    throw GeoError(options.dem + " has " + count_text(outside, "cell") + detail + " of " +
                   std::to_string(options.bits) + "-bit cells; use --bits 32, another --scale, or --clamp");
  }
  clamped = outside;
  return cells;
}

template <typename T>
Dataset grid_of(const std::vector<T> &cells, GDALDataset &reference, GDALDataType type) {
  Dataset grid = memory_raster(reference.GetRasterYSize(), reference.GetRasterXSize(), 1, type);
  write_band(*grid->GetRasterBand(1), cells);
  copy_georeferencing(reference, *grid);
  return grid;
}

// Taken from the stored cells, after scaling and clamping, so the descriptive file agrees with the
// raster and not with the source. The remaining fields are left for import_dem to set.
template <typename T>
Descriptive extremes(const std::vector<T> &cells) {
  const auto [low, high] = std::minmax_element(cells.begin(), cells.end());
  Descriptive descr;
  descr.minimum = static_cast<int>(*low);
  descr.maximum = static_cast<int>(*high);
  return descr;
}

void check_options(const ImportOptions &options) {
  if (options.bits != 16 && options.bits != 32) throw GeoError("--bits is 16 or 32");
  if (!std::isfinite(options.scale) || options.scale <= 0) throw GeoError("--scale must be a positive number");
  if (options.nodata_fill && options.nodata_value) throw GeoError("--nodata-fill and --nodata-value exclude each other");
  check_name(options.name, "DEM");
  if (fs::exists(scale_record(options.site))) {
    const double recorded = read_site_scale(options.site);
    // The scales are compared exactly, and 17 significant digits are enough to show two different
    // doubles as different in the message.
    if (recorded != options.scale) {
      char text[200];
      std::snprintf(text, sizeof text, " was imported at scale %.17g and this import asks for %.17g", recorded,
                    options.scale);
      throw GeoError(options.site.string() + text + "; import into another site, or remove " +
                     scale_record(options.site).string() + " first");
    }
  }
}

}  // namespace

ImportReport import_dem(const ImportOptions &options, GDALProgressFunc progress) {
  check_options(options);
  Dataset source = open_raster(options.dem);
  const int lines = source->GetRasterYSize();
  const int columns = source->GetRasterXSize();
  double geotransform[6];
  if (source->GetGeoTransform(geotransform) != CE_None)
    throw GeoError(options.dem + " has no geotransform, so its cells have no size");

  ImportReport report;
  report.raster = dem_raster(options.site, options.name, options.bits);
  // Checked before the band is read, so a refusal costs no long read, and no output can replace a
  // file that the source is still being read from.
  refuse_overwrite({report.raster, descr_of(report.raster), header_of(report.raster), scale_record(options.site)},
                   files_of(*source));

  if (source->GetRasterCount() > 1)
    std::fprintf(stderr, "dorvelune-geo: %s has %d bands; the first is the DEM\n", options.dem.c_str(),
                 source->GetRasterCount());
  GDALRasterBand &band = *source->GetRasterBand(1);
  std::vector<double> elevations = read_band<double>(band, progress);
  const std::vector<std::uint8_t> valid = valid_cells(band, elevations, report.nodata);
  settle_nodata(options, elevations, valid, report.nodata, lines, columns, progress);

  Dataset grid;
  if (options.bits == 16) {
    const auto cells = to_cells<std::uint16_t>(options, elevations, report.clamped);
    report.descr = extremes(cells);
    grid = grid_of(cells, *source, GDT_UInt16);
  } else {
    const auto cells = to_cells<std::int32_t>(options, elevations, report.clamped);
    report.descr = extremes(cells);
    grid = grid_of(cells, *source, GDT_Int32);
  }
  report.descr.lines = lines;
  report.descr.columns = columns;
  report.descr.cell_bytes = options.bits / 8;
  report.descr.pixel_size =
      static_cast<int>(std::lround(cell_size_metres(geotransform, source->GetSpatialRef(), lines, columns)));

  write_site_raster(*grid, report.raster, report.descr, progress);
  // Recorded only once the raster is written: a write that throws does not bind the site to this
  // scale.
  record_site_scale(options.site, options.scale);
  return report;
}
