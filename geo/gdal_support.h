// GDAL as this tool uses it: datasets that close themselves, GDAL's failures
// turned into refusals that carry GDAL's own reason, and the copies that
// write every output file.
#pragma once

#include <gdal_priv.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Every refusal of the tool. The front end prints it after "dorvelune-geo: "
// and ends with exit status 1.
class GeoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DatasetCloser {
  void operator()(GDALDataset *dataset) const { GDALClose(GDALDataset::ToHandle(dataset)); }
};
using Dataset = std::unique_ptr<GDALDataset, DatasetCloser>;

// Once per process, before anything else: drivers registered, warnings on
// standard error with the tool's prefix, and no ".aux.xml" file written
// beside an input just because it was read.
void start_gdal();

// GDAL's reason for the failure that just happened, as ": reason", or "".
std::string gdal_reason();

Dataset open_raster(const std::string &path);
Dataset open_vector(const std::string &path);

// An in-memory raster of one grid; cells start at zero.
Dataset memory_raster(int lines, int columns, int bands, GDALDataType type);

// Takes the geotransform and the coordinate system of `reference`; a
// reference without a coordinate system leaves `target` without one.
void copy_georeferencing(GDALDataset &reference, GDALDataset &target);

// Whole-band reads and writes, line after line, through a buffer of T.
template <typename T>
std::vector<T> read_band(GDALRasterBand &band, GDALProgressFunc progress);
template <typename T>
void write_band(GDALRasterBand &band, const std::vector<T> &cells);

// Writes `source` into `path` through `driver`, with GDAL's creation options
// and progress. A copy that fails leaves no file behind.
void write_copy(const char *driver, GDALDataset &source, const std::string &path,
                const std::vector<std::string> &options, GDALProgressFunc progress);

// Every file GDAL reads for a dataset (the file itself and its sidecars),
// so that no output can be one of them.
std::vector<std::string> files_of(GDALDataset &dataset);
