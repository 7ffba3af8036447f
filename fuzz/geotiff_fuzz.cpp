// Any bytes as smooth's DEM: opened and checked as smooth checks it
// (prepare_smoothing), then its first band read, smoothed and converted to
// the output's cells through smooth's own stages, in a directory of its own.
// A refusal (GeoError) is an answer; a crash, a sanitizer's report, a hang or
// any other exception (a length error, an allocation that fails) is a fault.
#include <gdal_priv.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/gdal_support.h"
#include "smooth/band_plan.h"
#include "smooth/band_converter.h"
#include "smooth/band_reader.h"
#include "smooth/band_smoothing.h"
#include "smooth/smooth_request.h"
#include "smooth/smoothing_memory.h"

namespace {

constexpr int window_size = 2;
constexpr int band_lines = 4;
// What one input may cost here. A header that asks more memory than this,
// though no more than the machine has, is only measured: smooth would
// allocate it, and rightly. One that asks more than the machine has goes
// through the whole check, which must refuse it.
constexpr double memory_budget = 64.0 * (1 << 20);
// The cells of the tiles that a first band's lines decode: a wide raster in
// tall tiles is read only to its header, as time allows.
constexpr double decoded_cells_budget = 1 << 22;

std::filesystem::path directory;

void remove_directory() {
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

[[noreturn]] void fault(const std::string &what) {
  std::fprintf(stderr, "\n%s\n", what.c_str());
  std::abort();
}

enum class Cost { within, beyond_budget, beyond_machine, unopened };

// What smoothing the DEM would cost, from its header alone.
Cost cost_of(const std::string &dem, double &decoded_cells) {
  CPLPushErrorHandler(CPLQuietErrorHandler);
  Dataset header(GDALDataset::Open(dem.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
  CPLPopErrorHandler();
  if (!header || header->GetRasterCount() < 1) return Cost::unopened;
  int block_columns = 0, block_lines = 0;
  header->GetRasterBand(1)->GetBlockSize(&block_columns, &block_lines);
  decoded_cells = static_cast<double>(header->GetRasterXSize()) * std::max(block_lines, band_lines + window_size);
  // Bands of band_lines lines, as asked: the bytes of a cell do not choose them.
  const double least = least_smoothing_bytes(
      *header, nullptr, window_size, band_height(header->GetRasterXSize(), header->GetRasterYSize(), band_lines, 0));
  if (least > machine_memory_bytes()) return Cost::beyond_machine;
  return least > memory_budget ? Cost::beyond_budget : Cost::within;
}

// The first band of the DEM through the reader, the smoother and the converter.
void smooth_first_band(SmoothingRequest &r) {
  const std::vector<Band> bands = plan_bands(0, std::min(r.lines, r.band_height), r.band_height, window_size, r.lines);
  BandReader reader(r);
  BandWork work;
  SmoothTally tally;
  reader.read(bands.front(), {0, r.columns, 0, r.columns}, 0, &work, tally);
  if (work.refused) return;
  BandSmoothing(r).smooth(work, tally);
  BandConverter converter(r);
  converter.convert(work);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  start_gdal();
  quiet_gdal_warnings();
  // The decoded tiles of one input at most, whatever the machine.
  GDALSetCacheMax64(std::int64_t{64} << 20);
  char name[] = "/tmp/dorvelune-geotiff-fuzz-XXXXXX";
  if (mkdtemp(name) == nullptr) fault("cannot make a directory for the runs");
  directory = name;
  std::atexit(remove_directory);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string dem = (directory / "dem.tif").string();
  std::ofstream(dem, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char *>(data),
                                                                 static_cast<std::streamsize>(size));
  double decoded_cells = 0;
  const Cost cost = cost_of(dem, decoded_cells);
  if (cost == Cost::beyond_budget) return 0;
  SmoothOptions options;
  options.dem = dem;
  options.out = (directory / "out.tif").string();
  options.n = window_size;
  options.threads = 1;
  options.band_lines = band_lines;
  options.quiet = true;
  try {
    SmoothingRequest request = prepare_smoothing(options);
    if (cost == Cost::beyond_machine) fault("a DEM beyond the machine's memory was taken");
    if (decoded_cells <= decoded_cells_budget) smooth_first_band(request);
  } catch (const GeoError &) {
    // A refusal, as smooth would print it.
  } catch (const std::exception &error) {
    fault(std::string("not a refusal: ") + error.what());
  }
  if (std::filesystem::exists(options.out)) fault("an output was written");
  return 0;
}
