/*
 * Reads the first band of a GDAL raster as elevations, turns them into 16- or 32-bit integers and
 * stores these in a site with their descriptive record. The elevations travel with a parallel
 * array that marks the valid ones. to_cells either fills the gaps by interpolation or leaves them
 * to the conversion rule, and the converted cells go into an in-memory grid with the source's
 * georeferencing. The report is filled on the way, and its descriptive part is written together
 * with the raster in the last step, so a refusal before that stores no raster.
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

#include "common/cell_conversion.h"
#include "common/cell_size.h"
#include "common/gdal_support.h"
#include "common/site.h"
#include "common/staged_files.h"
#include "common/warnings.h"

namespace fs = std::filesystem;

// GDAL's ENVI driver writes cells in the host's byte order, and the
// program's rasters are little-endian.
static_assert(std::endian::native == std::endian::little, "import writes its rasters in the host's byte order");

namespace {

// Cells that hold the DEM's nodata value or no number at all; 0 marks them.
std::vector<std::uint8_t> valid_cells(GDALRasterBand &dem, const std::vector<double> &elevations) {
  // A band that declares no nodata value has a mask of 255 everywhere, over NaN cells too, so the
  // mask alone would let them through as elevations.
  std::vector<std::uint8_t> valid = read_channel<std::uint8_t>(*dem.GetMaskBand(), nullptr);
  for (std::size_t k = 0; k < valid.size(); ++k)
    if (std::isnan(elevations[k])) valid[k] = 0;
  return valid;
}

// GDAL's inverse-distance filling, with a search distance that reaches
// across the whole grid so that no cell is left unfilled.
void fill_nodata(std::vector<double> &elevations, const std::vector<std::uint8_t> &valid, int lines, int columns,
                 GDALProgressFunc progress) {
  Dataset values = memory_raster(lines, columns, 1, GDT_Float64);
  Dataset mask = memory_raster(lines, columns, 1, GDT_Byte);
  // A cell the filling did not reach would then stay NaN, instead of passing a nodata value such
  // as -9999 on as an elevation.
  for (std::size_t k = 0; k < valid.size(); ++k)
    if (valid[k] == 0) elevations[k] = std::numeric_limits<double>::quiet_NaN();
  write_channel(*values->GetRasterBand(1), elevations);
  write_channel(*mask->GetRasterBand(1), valid);
  // The grid's diagonal in cells exceeds the distance between any two cell centres: 3 lines by 4
  // columns give 5, while the farthest centres lie about 3.6 apart.
  const double reach = std::hypot(static_cast<double>(lines), static_cast<double>(columns));
  CPLErrorReset();
  // The second 0 asks for no smoothing passes over the filled cells. The mask's zeros say which
  // cells to fill, and the others keep their values.
  if (GDALFillNodata(values->GetRasterBand(1), mask->GetRasterBand(1), reach, 0, 0, nullptr, progress, nullptr) !=
      CE_None)
    throw GeoError("cannot fill the nodata cells" + gdal_reason());
  elevations = read_channel<double>(*values->GetRasterBand(1), nullptr);
}

// Nodata cells filled, replaced or refused, then every cell converted; the
// tally's refusals come in import's order: nodata first, then the range.
template <typename T>
std::vector<T> to_cells(const ImportOptions &options, std::vector<double> &elevations,
                        const std::vector<std::uint8_t> &valid, int lines, int columns, ImportReport &report,
                        GDALProgressFunc progress) {
  const CellRule rule = cell_rule_of(options);
  CellTally nodata;
  nodata.cells = static_cast<long long>(valid.size());
  nodata.missing = static_cast<long long>(std::count(valid.begin(), valid.end(), std::uint8_t{0}));
  report.nodata = nodata.missing;
  // Filling needs both a gap and a valid cell to interpolate from. Of 100 cells, 4 missing are
  // filled; with 0 or 100 missing the tally goes to refuse_missing instead, even when filling was
  // asked for.
  if (options.nodata_fill && nodata.missing > 0 && nodata.missing < nodata.cells)
    fill_nodata(elevations, valid, lines, columns, progress);
  else
    refuse_missing(rule, nodata);
  std::vector<T> cells(elevations.size());
  CellTally tally;
  const bool filled = options.nodata_fill;
  // `valid` still describes the cells before the filling. Passing it after one would treat the
  // filled cells as missing, so null is passed and each cell counts as a value.
  convert_cells(rule, elevations.data(), filled ? nullptr : valid.data(), cells.size(), cells.data(), &tally);
  refuse_outside(rule, tally);
  // Reached only when refuse_outside has accepted the tally, so a count above 0 here means cells
  // the rule allowed.
  report.clamped = tally.outside;
  return cells;
}

// `cells` must hold the reference's lines times columns, line after line, because the grid takes
// its size from the reference and not from the vector.
template <typename T>
Dataset grid_of(const std::vector<T> &cells, GDALDataset &reference, GDALDataType type) {
  Dataset grid = memory_raster(reference.GetRasterYSize(), reference.GetRasterXSize(), 1, type);
  write_channel(*grid->GetRasterBand(1), cells);
  copy_georeferencing(reference, *grid);
  return grid;
}

// The limits are those of the converted cells, in stored units and not the DEM's. `cells` must not
// be empty, since both iterators are dereferenced. The size fields are left to the caller.
template <typename T>
Descriptive extremes(const std::vector<T> &cells) {
  const auto [low, high] = std::minmax_element(cells.begin(), cells.end());
  Descriptive descr;
  descr.minimum = static_cast<int>(*low);
  descr.maximum = static_cast<int>(*high);
  return descr;
}

// Runs before the DEM is opened. A site has one scale for its DEMs, so a later import must give
// exactly the recorded one. The message prints 17 significant digits because two different doubles
// then never look alike: 0.1 shows as 0.10000000000000001.
void check_options(const ImportOptions &options) {
  if (options.bits != 16 && options.bits != 32) throw GeoError("--bits is 16 or 32");
  // NaN fails no comparison with 0, so it takes the separate test for finite numbers to catch it.
  if (!std::isfinite(options.scale) || options.scale <= 0) throw GeoError("--scale must be a positive number");
  if (options.nodata_fill && options.nodata_replacement)
    throw GeoError("--nodata-fill and --nodata-value exclude each other");
  check_name(options.name, "DEM");
  if (fs::exists(scale_record(options.site))) {
    const double recorded = read_site_scale(options.site);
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
  recover_site(options.site);  // the scale it checks is the one a killed import decided
  check_options(options);
  Dataset source = open_raster(options.dem);
  const int lines = source->GetRasterYSize();
  const int columns = source->GetRasterXSize();
  double geotransform[6];
  if (source->GetGeoTransform(geotransform) != CE_None)
    throw GeoError(options.dem + " has no geotransform, so its cells have no size");

  ImportReport report;
  report.raster = dem_raster(options.site, options.name, options.bits);
  // The outputs are compared with the DEM's own files before any cell is read, so that an import
  // cannot replace its source.
  refuse_overwrite({report.raster, descr_of(report.raster), header_of(report.raster), scale_record(options.site)},
                   files_of(*source));

  if (source->GetRasterCount() > 1)
    warn(options.dem + " has " + std::to_string(source->GetRasterCount()) + " bands; the first is the DEM");
  GDALRasterBand &dem = *source->GetRasterBand(1);
  std::vector<double> elevations = read_channel<double>(dem, progress);
  const std::vector<std::uint8_t> valid = valid_cells(dem, elevations);

  Dataset grid;
  // The branches differ in cell type only: 16 bits are unsigned, 32 are signed, so stored values
  // below 0 need 32. The vector ends with its branch; the grid and the limits outlast it.
  if (options.bits == 16) {
    const auto cells = to_cells<std::uint16_t>(options, elevations, valid, lines, columns, report, progress);
    report.descr = extremes(cells);
    grid = grid_of(cells, *source, GDT_UInt16);
  } else {
    const auto cells = to_cells<std::int32_t>(options, elevations, valid, lines, columns, report, progress);
    report.descr = extremes(cells);
    grid = grid_of(cells, *source, GDT_Int32);
  }
  report.descr.lines = lines;
  report.descr.columns = columns;
  report.descr.cell_bytes = options.bits / 8;
  // Stored as whole metres, rounded to the nearest: 29.6 becomes 30.
  report.descr.pixel_size =
      static_cast<int>(std::lround(cell_size_metres(geotransform, source->GetSpatialRef(), lines, columns)));

  write_site_raster(*grid, report.raster, report.descr, progress, options.scale);
  return report;
}
