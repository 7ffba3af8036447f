/*
 * Picks the layer that holds the rivers and, when a distance is given, widens its features into
 * polygons in an in-memory layer. The widening is done in a metric projection built around the
 * DEM's centre, so it needs a DEM with a coordinate system. Drivers may skip a feature they cannot
 * read, so the failures gathered by RiversReading must be checked after a reading. buffered_copy
 * does not check them itself: that is left to its caller.
 */
#include "rivers.h"

#include <cpl_string.h>
#include <ogrsf_frmts.h>

#include <memory>

#include "gdal_support.h"
#include "input_files.h"

void RiversReading::check() const { refuse_failures_reading(watch_, "the rivers " + rivers_); }

void RiversReading::check_features(OGRLayer &layer) const {
  // Each feature is dropped at once: fetching it is what makes the driver report one it cannot
  // decode.
  for (const auto &feature : layer) static_cast<void>(feature);
  // Rewinds the layer, so that the next reader starts at the first feature again.
  layer.ResetReading();
  check();
}

GeoError no_feature_crosses(const std::string &rivers, const std::string &dem) {
  return GeoError("no feature of " + rivers + " crosses the grid of " + dem + "; nothing was written");
}

OGRLayer &pick_layer(GDALDataset &rivers, const MaskOptions &options) {
  if (!options.layer.empty()) {
    // The layer belongs to the dataset, so the reference holds only while `rivers` stays open.
    OGRLayer *layer = rivers.GetLayerByName(options.layer.c_str());
    if (layer == nullptr) throw GeoError(options.rivers + " has no layer \"" + options.layer + "\"");
    return *layer;
  }
  if (rivers.GetLayerCount() == 1) return *rivers.GetLayer(0);
  std::string names;
  for (OGRLayer *layer : rivers.GetLayers()) names += std::string(names.empty() ? "" : ", ") + layer->GetName();
  throw GeoError(options.rivers + " has several layers (" + names + "); choose one with --layer");
}

namespace {

// A transverse Mercator centred on the DEM, on the DEM's own datum, where a
// buffer in metres is true in every direction across a site.
OGRSpatialReference local_metric_srs(GDALDataset &dem, const OGRSpatialReference &dem_srs) {
  double gt[6];
  dem.GetGeoTransform(gt);
  // With an origin of (500000, 4600000), 10 m cells, 200 columns and 100 rows, the centre is
  // (501000, 4599500).
  double x = gt[0] + 0.5 * dem.GetRasterXSize() * gt[1] + 0.5 * dem.GetRasterYSize() * gt[2];
  double y = gt[3] + 0.5 * dem.GetRasterXSize() * gt[4] + 0.5 * dem.GetRasterYSize() * gt[5];
  OGRSpatialReference geographic;
  geographic.CopyGeogCSFrom(&dem_srs);
  // Longitude first, latitude second, whatever order the system's authority defines: the lines
  // below rely on it.
  geographic.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  std::unique_ptr<OGRCoordinateTransformation> to_geographic(
      OGRCreateCoordinateTransformation(&dem_srs, &geographic));
  if (!to_geographic || !to_geographic->Transform(1, &x, &y))
    throw GeoError("cannot find the longitude and latitude of the DEM's centre" + gdal_reason());
  OGRSpatialReference local = geographic;
  // SetTM takes the latitude before the longitude, hence y before x.
  local.SetTM(y, x, 1.0, 0.0, 0.0);
  local.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  return local;
}

}  // namespace

Dataset buffered_copy(OGRLayer &layer, GDALDataset &dem, const MaskOptions &options) {
  const OGRSpatialReference *dem_srs = dem.GetSpatialRef();
  const OGRSpatialReference *layer_srs = layer.GetSpatialRef();
  if (dem_srs == nullptr) throw GeoError(options.dem + " has no coordinate system, so --buffer has no metres");
  // A layer without a coordinate system is taken to be in the DEM's.
  if (layer_srs == nullptr) layer_srs = dem_srs;
  OGRSpatialReference local = local_metric_srs(dem, *dem_srs);
  std::unique_ptr<OGRCoordinateTransformation> to_local(OGRCreateCoordinateTransformation(layer_srs, &local));
  if (!to_local) throw GeoError("cannot reproject " + options.rivers + gdal_reason());

  GDALDriver *driver = GetGDALDriverManager()->GetDriverByName("Memory");
  Dataset copy(driver == nullptr ? nullptr : driver->Create("", 0, 0, 0, GDT_Unknown, nullptr));
  OGRLayer *widened = copy ? copy->CreateLayer("buffered", &local, wkbMultiPolygon, nullptr) : nullptr;
  if (widened == nullptr) throw GeoError("cannot make an in-memory layer" + gdal_reason());
  for (const auto &feature : layer) {
    const OGRGeometry *geometry = feature->GetGeometryRef();
    if (geometry == nullptr) continue;
    // A copy, because the geometry belongs to the feature and is transformed in place.
    std::unique_ptr<OGRGeometry> local_geometry(geometry->clone());
    if (local_geometry->transform(to_local.get()) != OGRERR_NONE)
      throw GeoError("cannot reproject a feature of " + options.rivers + gdal_reason());
    // The 8 is the number of segments per quarter circle: a point becomes a polygon of 32 sides.
    std::unique_ptr<OGRGeometry> area(local_geometry->Buffer(options.buffer, 8));
    if (!area) throw GeoError("cannot buffer a feature of " + options.rivers + gdal_reason());
    OGRFeature polygon(widened->GetLayerDefn());
    polygon.SetGeometry(area.get());
    if (widened->CreateFeature(&polygon) != OGRERR_NONE)
      throw GeoError("cannot keep a buffered feature" + gdal_reason());
  }
  return copy;
}
