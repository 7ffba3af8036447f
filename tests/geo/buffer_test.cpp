// --buffer: the river's own cells stay protected, and every cell whose centre
// lies within the buffer's metres of a river is protected too, so a larger
// buffer never protects fewer cells. The distances are measured here, cell
// centre to segment, on the sample site in its geographic coordinates
// (metres from the ellipsoid's radii at the cell's latitude) and reprojected
// to UTM (metres of the grid). mask burns the whole grid, smooth band by
// band: both give these cells.
#include <gdal_utils.h>
#include <ogrsf_frmts.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "geo_fixture.h"
#include "smooth/river_bands.h"
#include "tools/mask.h"

namespace {

const fs::path sample_rivers = sample / "rivers.gpkg";

// The sample DEM in UTM zone 16 north, 83 m cells, as gdalwarp makes it.
fs::path utm_dem(const fs::path &directory) {
  const fs::path out = directory / "utm.tif";
  CPLStringList args;
  for (const char *arg : {"-t_srs", "EPSG:32616", "-tr", "83", "83"}) args.AddString(arg);
  GDALWarpAppOptions *options = GDALWarpAppOptionsNew(args.List(), nullptr);
  Dataset source = open_raster((sample / "dem.tif").string());
  GDALDatasetH handle = GDALDataset::ToHandle(source.get());
  Dataset done(GDALDataset::FromHandle(GDALWarp(out.c_str(), nullptr, 1, &handle, options, nullptr)));
  GDALWarpAppOptionsFree(options);
  EXPECT_TRUE(done) << CPLGetLastErrorMsg();
  return out;
}

struct Segment {
  double x0, y0, x1, y1;  // in the DEM's coordinates
};

void add_segments(const OGRGeometry &geometry, std::vector<Segment> &to) {
  const OGRwkbGeometryType type = wkbFlatten(geometry.getGeometryType());
  if (type == wkbLineString) {
    const auto &line = *geometry.toLineString();
    for (int k = 0; k + 1 < line.getNumPoints(); ++k)
      to.push_back({line.getX(k), line.getY(k), line.getX(k + 1), line.getY(k + 1)});
  } else if (OGR_GT_IsSubClassOf(type, wkbGeometryCollection)) {
    for (const OGRGeometry *part : *geometry.toGeometryCollection()) add_segments(*part, to);
  }
}

// The rivers' segments, reprojected by OGR into the DEM's coordinates.
std::vector<Segment> river_segments(GDALDataset &dem) {
  Dataset rivers = open_vector(sample_rivers.string());
  OGRLayer &layer = *rivers->GetLayer(0);
  OGRSpatialReference target = *dem.GetSpatialRef();
  target.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  OGRSpatialReference source = *layer.GetSpatialRef();
  source.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  std::unique_ptr<OGRCoordinateTransformation> reproject(OGRCreateCoordinateTransformation(&source, &target));
  std::vector<Segment> segments;
  for (auto &feature : layer) {
    std::unique_ptr<OGRGeometry> geometry(feature->GetGeometryRef()->clone());
    EXPECT_EQ(geometry->transform(reproject.get()), OGRERR_NONE);
    add_segments(*geometry, segments);
  }
  return segments;
}

// Metres per unit of x and of y at a latitude: 1 on a projected grid; on a
// geographic one, the WGS 84 radii of curvature in the prime vertical and
// the meridian, per degree.
struct Scale {
  double x, y;
};

Scale metres_per_unit(bool geographic, double latitude) {
  if (!geographic) return {1, 1};
  const double a = 6378137.0, f = 1 / 298.257223563, e2 = f * (2 - f);
  const double phi = latitude * std::numbers::pi / 180, s = std::sin(phi);
  const double prime_vertical = a / std::sqrt(1 - e2 * s * s);
  const double meridian = a * (1 - e2) / std::pow(1 - e2 * s * s, 1.5);
  const double radian = std::numbers::pi / 180;
  return {prime_vertical * std::cos(phi) * radian, meridian * radian};
}

// The distance in metres from every cell centre to the nearest river
// segment, measured out to `reach` metres (beyond it: infinity).
std::vector<double> centre_distances(GDALDataset &dem, double reach) {
  double gt[6];
  dem.GetGeoTransform(gt);
  const int lines = dem.GetRasterYSize(), columns = dem.GetRasterXSize();
  const bool geographic = dem.GetSpatialRef()->IsGeographic();
  // The smallest side of a cell anywhere on the grid, for the cells to visit.
  double side = std::numeric_limits<double>::infinity();
  for (double latitude : {gt[3], gt[3] + lines * gt[5]}) {
    const Scale scale = metres_per_unit(geographic, latitude);
    side = std::min({side, std::abs(gt[1]) * scale.x, std::abs(gt[5]) * scale.y});
  }
  const int margin = static_cast<int>(std::ceil(reach / side)) + 1;
  std::vector<double> distance(static_cast<std::size_t>(lines) * columns, std::numeric_limits<double>::infinity());
  for (const Segment &s : river_segments(dem)) {
    const double c0 = (std::min(s.x0, s.x1) - gt[0]) / gt[1], c1 = (std::max(s.x0, s.x1) - gt[0]) / gt[1];
    const double l0 = (std::max(s.y0, s.y1) - gt[3]) / gt[5], l1 = (std::min(s.y0, s.y1) - gt[3]) / gt[5];
    for (int i = std::max(0, static_cast<int>(l0) - margin); i < std::min(lines, static_cast<int>(l1) + margin + 1); ++i)
      for (int j = std::max(0, static_cast<int>(c0) - margin); j < std::min(columns, static_cast<int>(c1) + margin + 1);
           ++j) {
        const double x = gt[0] + (j + 0.5) * gt[1], y = gt[3] + (i + 0.5) * gt[5];
        const Scale scale = metres_per_unit(geographic, y);
        // The cell centre at the origin, the segment in metres around it.
        const double ax = (s.x0 - x) * scale.x, ay = (s.y0 - y) * scale.y;
        const double dx = (s.x1 - s.x0) * scale.x, dy = (s.y1 - s.y0) * scale.y;
        const double length2 = dx * dx + dy * dy;
        const double t = length2 > 0 ? std::clamp(-(ax * dx + ay * dy) / length2, 0.0, 1.0) : 0.0;
        double &d = distance[static_cast<std::size_t>(i) * columns + j];
        d = std::min(d, std::hypot(ax + t * dx, ay + t * dy));
      }
  }
  return distance;
}

std::vector<std::uint8_t> mask_cells(const fs::path &raster) {
  const auto bytes = bytes_of(raster);
  return {bytes.begin(), bytes.end()};
}

MaskOptions buffered(const fs::path &dem, double buffer, bool all_touched, const fs::path &site) {
  MaskOptions options;
  options.dem = dem.string();
  options.rivers = sample_rivers.string();
  options.site = site;
  options.name = "river";
  options.buffer = buffer;
  options.all_touched = all_touched;
  return options;
}

// The protected cells of smooth: its rivers burnt in bands of 7 lines.
std::vector<std::uint8_t> band_cells(const MaskOptions &options) {
  Dataset dem = open_raster(options.dem);
  const RiverBands rivers(*dem, options);
  const int lines = dem->GetRasterYSize(), columns = dem->GetRasterXSize();
  std::vector<std::uint8_t> cells(static_cast<std::size_t>(lines) * columns);
  for (int first = 0; first < lines; first += 7)
    rivers.burn(first, std::min(7, lines - first), cells.data() + static_cast<std::size_t>(first) * columns);
  return cells;
}

struct Grid {
  const char *name;
  bool utm;
  bool all_touched;
};

void PrintTo(const Grid &g, std::ostream *out) { *out << g.name; }

class BufferedRivers : public GeoTest, public ::testing::WithParamInterface<Grid> {};

// The buffers in increasing order; 1 m once protected fewer cells than none.
constexpr double buffers[] = {0, 1, 30, 45, 60, 120};

// The distances are the test's, the buffer's are GDAL's: its round ends
// and joins are polygons whose sides lie up to 1 - cos(pi / 32) (0.5 %)
// inside the circle, and UTM's metres are 0.04 % longer than the ground's
// here, 250 km from the zone's central meridian.
constexpr double inside = 0.995, outside = 1.001;

TEST_P(BufferedRivers, ProtectTheirOwnCellsAndEveryCentreWithinTheBuffer) {
  const Grid &grid = GetParam();
  const fs::path dem = grid.utm ? utm_dem(images) : sample / "dem.tif";
  Dataset dataset = open_raster(dem.string());
  const std::vector<double> distance = centre_distances(*dataset, outside * buffers[std::size(buffers) - 1]);

  std::vector<std::uint8_t> own, previous;
  long long previous_count = -1;
  for (double buffer : buffers) {
    SCOPED_TRACE(::testing::Message() << buffer << " m");
    const fs::path site = images / ("site" + std::to_string(static_cast<int>(buffer)));
    const MaskOptions options = buffered(dem, buffer, grid.all_touched, site);
    const MaskReport report = rasterize_rivers(options, GDALDummyProgress);
    const std::vector<std::uint8_t> cells = mask_cells(report.raster);
    ASSERT_EQ(cells.size(), distance.size());
    EXPECT_EQ(band_cells(options), cells);
    if (own.empty()) own = cells;

    long long missing = 0, too_far = 0, lost = 0, within = 0, beyond = 0;
    for (std::size_t k = 0; k < cells.size(); ++k) {
      const bool near = distance[k] <= inside * buffer, reached = distance[k] <= outside * buffer;
      missing += cells[k] == 0 && (own[k] != 0 || near);
      too_far += cells[k] != 0 && own[k] == 0 && !reached;
      lost += cells[k] == 0 && !previous.empty() && previous[k] != 0;
      within += own[k] != 0 || near;
      beyond += own[k] != 0 || reached;
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(too_far, 0);
    EXPECT_EQ(lost, 0);
    // The counts: between those of the cells within the buffer, measured here.
    EXPECT_GE(report.river_cells, within);
    EXPECT_LE(report.river_cells, beyond);
    EXPECT_GE(report.river_cells, previous_count);
    previous = cells;
    previous_count = report.river_cells;
  }
  // The buffers do widen the rivers.
  EXPECT_GT(previous_count, 2 * static_cast<long long>(std::count(own.begin(), own.end(), std::uint8_t{1})));
}

INSTANTIATE_TEST_SUITE_P(Sample, BufferedRivers,
                         ::testing::Values(Grid{"Geographic", false, false}, Grid{"Utm", true, false},
                                           Grid{"UtmAllTouched", true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
