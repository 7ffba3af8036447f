#include "gdal_support.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <cpl_vsi.h>

#include <cstdio>

namespace {

// Failures are not printed here: the refusal that follows carries their
// text. Warnings are worth seeing as they come.
void CPL_STDCALL report_warning(CPLErr level, CPLErrorNum, const char *message) {
  if (level == CE_Warning) std::fprintf(stderr, "dorvelune-geo: warning: %s\n", message);
}

}  // namespace

void start_gdal() {
  CPLSetConfigOption("GDAL_PAM_ENABLED", "NO");
  CPLSetErrorHandler(report_warning);
  GDALAllRegister();
}

std::string gdal_reason() {
  const char *message = CPLGetLastErrorMsg();
  if (CPLGetLastErrorType() < CE_Failure || message == nullptr || *message == '\0') return "";
  return std::string(": ") + message;
}

Dataset open_raster(const std::string &path) {
  CPLErrorReset();
  Dataset dataset(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
  if (!dataset) throw GeoError("cannot open the raster " + path + gdal_reason());
  if (dataset->GetRasterCount() < 1) throw GeoError(path + " holds no raster band");
  return dataset;
}

Dataset open_vector(const std::string &path) {
  CPLErrorReset();
  Dataset dataset(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
  if (!dataset) throw GeoError("cannot open the vector layers " + path + gdal_reason());
  if (dataset->GetLayerCount() < 1) throw GeoError(path + " holds no vector layer");
  return dataset;
}

Dataset memory_raster(int lines, int columns, int channels, GDALDataType type) {
  GDALDriver *driver = GetGDALDriverManager()->GetDriverByName("MEM");
  CPLErrorReset();
  Dataset dataset(driver == nullptr ? nullptr : driver->Create("", columns, lines, channels, type, nullptr));
  if (!dataset)
    throw GeoError("not enough memory for " + std::to_string(lines) + " lines x " + std::to_string(columns) +
                   " columns" + gdal_reason());
  return dataset;
}

void copy_georeferencing(GDALDataset &reference, GDALDataset &target) {
  double geotransform[6];
  if (reference.GetGeoTransform(geotransform) == CE_None) target.SetGeoTransform(geotransform);
  if (const OGRSpatialReference *srs = reference.GetSpatialRef()) target.SetSpatialRef(srs);
}

void write_copy(const char *driver_name, GDALDataset &source, const std::string &path,
                const std::vector<std::string> &options, GDALProgressFunc progress, const std::string &shown_as) {
  GDALDriver *driver = GetGDALDriverManager()->GetDriverByName(driver_name);
  if (driver == nullptr) throw GeoError(std::string("this GDAL has no ") + driver_name + " driver");
  CPLStringList creation;
  for (const std::string &option : options) creation.AddString(option.c_str());
  CPLErrorReset();
  Dataset copy(driver->CreateCopy(path.c_str(), &source, FALSE, creation.List(), progress, nullptr));
  bool written = static_cast<bool>(copy);
  std::string reason = gdal_reason();
  if (copy) {
    // Closing flushes what is still cached, so a full disk shows here.
    CPLErrorReset();
    copy.reset();
    written = CPLGetLastErrorType() < CE_Failure;
    if (!written) reason = gdal_reason();
  }
  if (!written) {
    CPLPushErrorHandler(CPLQuietErrorHandler);
    driver->Delete(path.c_str());
    VSIUnlink(path.c_str());
    CPLPopErrorHandler();
    throw GeoError("cannot write " + (shown_as.empty() ? path : shown_as) + reason);
  }
}

std::vector<std::string> files_of(GDALDataset &dataset) {
  std::vector<std::string> files;
  char **list = dataset.GetFileList();
  for (char **name = list; name != nullptr && *name != nullptr; ++name) files.emplace_back(*name);
  CSLDestroy(list);
  if (files.empty()) files.emplace_back(dataset.GetDescription());
  return files;
}
