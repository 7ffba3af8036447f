// GDAL as this tool uses it: datasets that close themselves, GDAL's failures
// turned into refusals that carry GDAL's own reason, and the copies that
// write every output file.
#pragma once

#include <gdal_priv.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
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
// standard error with the tool's prefix, failures watched on every thread,
// and no ".aux.xml" (or a gzip file's ".properties") written beside an input
// just because it was read. Under a limit on the address space, GDAL's
// block cache is an eighth of it and GDAL's pool of threads is not used.
void start_gdal();

// What ends the process when GDAL meets a failure it cannot return from
// (its allocator's: GDAL would abort): removes what the run leaves, says
// "dorvelune-geo: REASON" and ends the process with status 1, or ends an
// MPI job so. It must not allocate. Without one, the line is said and the
// process ends with status 1.
using FatalEnd = void (*)(const char *reason);
void on_gdal_fatal(FatalEnd end);

// Warnings no longer shown, for processes whose warnings another one shows;
// failures are still watched.
void quiet_gdal_warnings();

// The failures GDAL reports from now on, on any thread, unless a thread has
// pushed a handler of its own for failures it expects.
class FailureWatch {
 public:
  FailureWatch();
  // The text of the first one, or nothing when there was none.
  std::optional<std::string> first() const;

 private:
  std::uint64_t mark_;
};

// GDAL's reason for the failure that just happened, as ": reason", or "";
// a failed allocation is "not enough memory" whatever GDAL's words.
std::string gdal_reason();

Dataset open_raster(const std::string &path);
// The same, its blocks decoded by `threads` of GDAL's threads at once
// whenever a read spans several (GDAL_NUM_THREADS, which the user's own
// setting overrides). A driver that cannot decode on threads ignores it.
Dataset open_raster_decoding(const std::string &path, int threads);
Dataset open_vector(const std::string &path);

// An in-memory raster of one grid; cells start at zero.
Dataset memory_raster(int lines, int columns, int channels, GDALDataType type);

// Takes the geotransform and the coordinate system of `reference`; a
// reference without a coordinate system leaves `target` without one.
void copy_georeferencing(GDALDataset &reference, GDALDataset &target);

template <typename T>
constexpr GDALDataType gdal_type_of() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return GDT_Byte;
  if constexpr (std::is_same_v<T, std::int16_t>) return GDT_Int16;
  if constexpr (std::is_same_v<T, std::uint16_t>) return GDT_UInt16;
  if constexpr (std::is_same_v<T, std::int32_t>) return GDT_Int32;
  if constexpr (std::is_same_v<T, float>) return GDT_Float32;
  if constexpr (std::is_same_v<T, double>) return GDT_Float64;
  static_assert(std::is_arithmetic_v<T>);
}

// Reads and writes of a whole channel (a GDAL raster band) through a buffer
// of T; GDAL converts between T and the channel's cell type.
template <typename T>
std::vector<T> read_channel(GDALRasterBand &channel, GDALProgressFunc progress) {
  const int columns = channel.GetXSize();
  const int lines = channel.GetYSize();
  std::vector<T> cells(static_cast<std::size_t>(lines) * static_cast<std::size_t>(columns));
  GDALRasterIOExtraArg extra;
  INIT_RASTERIO_EXTRA_ARG(extra);
  extra.pfnProgress = progress;
  CPLErrorReset();
  if (channel.RasterIO(GF_Read, 0, 0, columns, lines, cells.data(), columns, lines, gdal_type_of<T>(), 0,
                    0, &extra) != CE_None)
    throw GeoError("cannot read the raster " + std::string(channel.GetDataset()->GetDescription()) + gdal_reason());
  return cells;
}

template <typename T>
void write_channel(GDALRasterBand &channel, const std::vector<T> &cells) {
  const int columns = channel.GetXSize();
  const int lines = channel.GetYSize();
  CPLErrorReset();
  if (channel.RasterIO(GF_Write, 0, 0, columns, lines, const_cast<T *>(cells.data()), columns, lines,
                    gdal_type_of<T>(), 0, 0, nullptr) != CE_None)
    throw GeoError("cannot fill an in-memory raster" + gdal_reason());
}

// Writes `source` into `path` through `driver`, with GDAL's creation options
// and progress. A copy that fails leaves no file behind. Refusals name the
// file `shown_as` when it is given (the final name of a temporary file).
void write_copy(const char *driver, GDALDataset &source, const std::string &path,
                const std::vector<std::string> &options, GDALProgressFunc progress,
                const std::string &shown_as = "", void *progress_arg = nullptr);

// Every file GDAL reads for a dataset, so that no output can be one of
// them: GDAL's own list (the file, its .ovr, .msk and world file, a VRT's
// sources), the files a /vsisparse/ file is made of, and the dataset's PAM
// sidecar (NAME.aux.xml), there or not.
std::vector<std::string> files_of(GDALDataset &dataset);

// The file of the file system that GDAL reads for one of its names: the
// name itself, the archive behind /vsizip/, /vsitar/, /vsigzip/,
// /vsisubfile/ (nested or not), the description of a /vsisparse/ file, the
// file of /vsicrypt/ or of a file:// URL under /vsicurl/, standard input's
// for /vsistdin/; "" for a name in memory or on a network.
std::string file_behind(const std::string &name);
