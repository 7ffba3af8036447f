#include "river_bands.h"

#include <cpl_string.h>
#include <gdal_alg.h>
#include <gdal_version.h>
#include <ogrsf_frmts.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "cpus.h"
#include "pool.h"

namespace {

// GDAL's own transformer from georeferenced coordinates to the pixel and
// line coordinates of the grid, as its rasterizing makes it for the grid.
class ToGrid : public OGRCoordinateTransformation {
 public:
  explicit ToGrid(GDALDataset &dem) : grid_(memory_raster(1, 1, 1, GDT_Byte)) {
    copy_georeferencing(dem, *grid_);
    arg_ = GDALCreateGenImgProjTransformer2(nullptr, GDALDataset::ToHandle(grid_.get()), nullptr);
    if (arg_ == nullptr) throw GeoError("cannot place the rivers on the grid" + gdal_reason());
  }
  ~ToGrid() override { GDALDestroyTransformer(arg_); }
  ToGrid(const ToGrid &) = delete;
  ToGrid &operator=(const ToGrid &) = delete;
  // GDAL 3.7 made the systems const and the count a size_t.
#if GDAL_VERSION_NUM >= GDAL_COMPUTE_VERSION(3, 7, 0)
  const OGRSpatialReference *GetSourceCS() const override { return nullptr; }
  const OGRSpatialReference *GetTargetCS() const override { return nullptr; }
  int Transform(std::size_t count, double *x, double *y, double *z, double *, int *success) override {
    return GDALGenImgProjTransform(arg_, FALSE, static_cast<int>(count), x, y, z, success);
  }
#else
  OGRSpatialReference *GetSourceCS() override { return nullptr; }
  OGRSpatialReference *GetTargetCS() override { return nullptr; }
  int Transform(int count, double *x, double *y, double *z, double *, int *success) override {
    return GDALGenImgProjTransform(arg_, FALSE, count, x, y, z, success);
  }
#endif
  OGRCoordinateTransformation *Clone() const override { return nullptr; }
  OGRCoordinateTransformation *GetInverse() const override { return nullptr; }

 private:
  Dataset grid_;
  void *arg_;
};

// The shift from the grid's lines to a band's, as GDAL shifts a chunk.
int CPL_STDCALL to_band(void *first_line, int to_grid, int count, double *, double *y, double *, int *success) {
  const double shift = *static_cast<const double *>(first_line);
  for (int k = 0; k < count; ++k) {
    y[k] += to_grid ? shift : -shift;
    success[k] = TRUE;
  }
  return TRUE;
}

// A GeoPackage's features in ranges of their ids, each range read on a
// thread of the process's pool through its own handle: reading and parsing the
// features is most of what the rivers cost before the first band. Any
// other source, a buffered copy or features to reproject are read on one
// thread. The order of the features does not matter: every one burns 1.
struct IdRange {
  GIntBig first;
  GIntBig end;
};

std::string quoted(const std::string &name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::vector<IdRange> id_ranges(GDALDataset &rivers, OGRLayer &layer) {
  const char *driver = rivers.GetDriver() ? rivers.GetDriver()->GetDescription() : "";
  if (std::string(driver) != "GPKG" || *layer.GetFIDColumn() == '\0') return {};
  const std::string sql = "SELECT MIN(" + quoted(layer.GetFIDColumn()) + "), MAX(" + quoted(layer.GetFIDColumn()) +
                          ") FROM " + quoted(layer.GetName());
  OGRLayer *result = rivers.ExecuteSQL(sql.c_str(), nullptr, nullptr);
  if (result == nullptr) return {};
  GIntBig low = 0, high = -1;
  if (std::unique_ptr<OGRFeature> row{result->GetNextFeature()}; row && row->IsFieldSetAndNotNull(0)) {
    low = row->GetFieldAsInteger64(0);
    high = row->GetFieldAsInteger64(1);
  }
  rivers.ReleaseResultSet(result);
  // At least 20,000 features a thread, on at most half the cores.
  const GIntBig cores = std::max(2, usable_cpus());
  const int parts = static_cast<int>(std::clamp<GIntBig>((high - low + 1) / 20000, 1, cores / 2));
  if (parts < 2) return {};
  std::vector<IdRange> ranges;
  for (int k = 0; k < parts; ++k)
    ranges.push_back({low + (high - low + 1) * k / parts, low + (high - low + 1) * (k + 1) / parts});
  return ranges;
}

// A feature that cannot be reprojected is left out: its failure is
// expected, and no reason to refuse the rivers.
bool reprojected(OGRGeometry &geometry, OGRCoordinateTransformation *reproject) {
  CPLPushErrorHandler(CPLQuietErrorHandler);
  const bool done = geometry.transform(reproject) == OGRERR_NONE;
  CPLPopErrorHandler();
  CPLErrorReset();
  return done;
}

}  // namespace

RiverBands::RiverBands(GDALDataset &dem, const MaskOptions &options)
    : lines_(dem.GetRasterYSize()), columns_(dem.GetRasterXSize()), all_touched_(options.all_touched) {
  const RiversReading reading(options);
  Dataset rivers = open_vector(options.rivers);
  files_ = files_of(*rivers);
  OGRLayer &layer = pick_layer(*rivers, options);
  shapes_ = placed_lines(dem, *rivers, layer, options);
  if (options.buffer > 0) {
    // The river's own cells stay protected; the buffer adds every cell whose
    // centre lies within its distance, so a larger buffer adds cells, never
    // takes any away.
    Dataset widened = buffered_copy(layer, dem, options);
    OGRLayer &areas = *widened->GetLayer(0);
    std::unique_ptr<OGRCoordinateTransformation> reproject = to_dem(dem, areas, options);
    ToGrid to_grid(dem);
    areas_ = placed(areas, reproject.get(), to_grid, options.rivers);
  }
  reading.check();
}

std::unique_ptr<OGRCoordinateTransformation> RiverBands::to_dem(GDALDataset &dem, OGRLayer &layer,
                                                                const MaskOptions &options) {
  // As gdal_rasterize: reprojected where both have a coordinate system and
  // they differ; a feature that cannot be reprojected is left out.
  std::unique_ptr<OGRCoordinateTransformation> reproject;
  const OGRSpatialReference *dem_srs = dem.GetSpatialRef();
  const OGRSpatialReference *layer_srs = layer.GetSpatialRef();
  if (dem_srs != nullptr && layer_srs != nullptr && !layer_srs->IsSame(dem_srs)) {
    reproject.reset(OGRCreateCoordinateTransformation(layer_srs, dem_srs));
    if (!reproject) throw GeoError("cannot reproject " + options.rivers + gdal_reason());
  }
  return reproject;
}

std::vector<RiverBands::Shape> RiverBands::placed_lines(GDALDataset &dem, GDALDataset &rivers, OGRLayer &layer,
                                                        const MaskOptions &options) {
  std::unique_ptr<OGRCoordinateTransformation> reproject = to_dem(dem, layer, options);
  const std::vector<IdRange> ranges = reproject ? std::vector<IdRange>{} : id_ranges(rivers, layer);
  if (ranges.empty()) {
    ToGrid to_grid(dem);
    return placed(layer, reproject.get(), to_grid, options.rivers);
  }
  // Each thread its own handle, and its own transformer, made here from
  // the DEM: neither a dataset nor a transformer may be shared by threads.
  std::vector<std::unique_ptr<ToGrid>> to_grids;
  for (std::size_t k = 0; k < ranges.size(); ++k) to_grids.push_back(std::make_unique<ToGrid>(dem));
  std::vector<std::vector<Shape>> parts(ranges.size());
  std::vector<std::exception_ptr> failures(ranges.size());
  default_pool().run(static_cast<int>(ranges.size()), [&](int share) {
    const std::size_t k = static_cast<std::size_t>(share);
    try {
      Dataset own = open_vector(options.rivers);
      OGRLayer &part = pick_layer(*own, options);
      const std::string fid = quoted(part.GetFIDColumn());
      const std::string filter = fid + " >= " + std::to_string(ranges[k].first) + " AND " + fid + " < " +
                                 std::to_string(ranges[k].end);
      if (part.SetAttributeFilter(filter.c_str()) != OGRERR_NONE)
        throw GeoError("cannot read " + options.rivers + gdal_reason());
      parts[k] = placed(part, nullptr, *to_grids[k], options.rivers);
    } catch (...) {
      failures[k] = std::current_exception();
    }
  });
  for (const std::exception_ptr &failure : failures)
    if (failure) std::rethrow_exception(failure);
  std::size_t count = 0;
  for (const std::vector<Shape> &part : parts) count += part.size();
  std::vector<Shape> shapes;
  shapes.reserve(count);
  for (std::vector<Shape> &part : parts)
    for (Shape &shape : part) shapes.push_back(std::move(shape));
  return shapes;
}

std::vector<RiverBands::Shape> RiverBands::placed(OGRLayer &layer, OGRCoordinateTransformation *reproject,
                                                  OGRCoordinateTransformation &to_grid, const std::string &name) {
  std::vector<Shape> shapes;
  for (auto &feature : layer) {
    std::unique_ptr<OGRGeometry> geometry(feature->StealGeometry());
    if (!geometry) continue;
    if (reproject && !reprojected(*geometry, reproject)) continue;
    if (geometry->transform(&to_grid) != OGRERR_NONE)
      throw GeoError("cannot place a feature of " + name + " on the grid" + gdal_reason());
    Shape shape{std::move(geometry), {}};
    shape.geometry->getEnvelope(&shape.extent);
    shapes.push_back(std::move(shape));
  }
  return shapes;
}

bool RiverBands::cross_the_grid() const {
  for (const std::vector<Shape> *shapes : {&shapes_, &areas_})
    for (const Shape &shape : *shapes)
      if (shape.extent.MaxX >= 0 && shape.extent.MinX <= columns_ && shape.extent.MaxY >= 0 &&
          shape.extent.MinY <= lines_)
        return true;
  return false;
}

void RiverBands::burn(int first, int count, std::uint8_t *cells) const {
  const std::size_t size = static_cast<std::size_t>(count) * static_cast<std::size_t>(columns_);
  std::fill(cells, cells + size, std::uint8_t{0});
  Dataset burnt;
  // The lines take the cells they pass through (or touch), the buffer's
  // areas the cells whose centre they hold.
  burn_near(shapes_, all_touched_, first, count, burnt);
  burn_near(areas_, false, first, count, burnt);
  if (!burnt) return;
  CPLErrorReset();
  if (burnt->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, columns_, count, cells, columns_, count, GDT_Byte, 0, 0,
                                       nullptr) != CE_None)
    throw GeoError("cannot read the burnt rivers" + gdal_reason());
}

void RiverBands::burn_near(const std::vector<Shape> &shapes, bool all_touched, int first, int count,
                           Dataset &burnt) const {
  // Only the features near the band; a line of margin either side keeps
  // every cell a feature can touch.
  std::vector<OGRGeometryH> near;
  for (const Shape &shape : shapes)
    if (shape.extent.MaxY >= first - 1.0 && shape.extent.MinY <= first + count + 1.0) near.push_back(
        OGRGeometry::ToHandle(shape.geometry.get()));
  if (near.empty()) return;

  if (!burnt) burnt = memory_raster(count, columns_, 1, GDT_Byte);
  CPLStringList options;
  if (all_touched) options.SetNameValue("ALL_TOUCHED", "TRUE");
  const std::vector<double> burn_values(near.size(), 1.0);
  double shift = first;
  const int river_channel[] = {1};  // the raster's one GDAL band
  CPLErrorReset();
  if (GDALRasterizeGeometries(GDALDataset::ToHandle(burnt.get()), 1, river_channel, static_cast<int>(near.size()),
                              near.data(), to_band, &shift, burn_values.data(), options.List(), nullptr,
                              nullptr) != CE_None)
    throw GeoError("cannot rasterize the rivers" + gdal_reason());
}
