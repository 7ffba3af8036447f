#include "smoothing_memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "band_plan.h"
#include "smooth_request.h"

namespace {

double block_bytes(GDALDataset &raster) {
  GDALRasterBand &channel = *raster.GetRasterBand(1);
  int block_columns = 0, block_lines = 0;
  channel.GetBlockSize(&block_columns, &block_lines);
  return static_cast<double>(block_columns) * block_lines * GDALGetDataTypeSizeBytes(channel.GetRasterDataType());
}

// Whole GiB below the bytes, or whole MiB below a GiB: never more than they are.
std::string memory_text(double bytes) {
  const double gib = bytes / (1024.0 * 1024 * 1024);
  if (gib >= 1) return std::to_string(static_cast<long long>(std::floor(gib))) + " GiB";
  return std::to_string(static_cast<long long>(std::floor(bytes / (1024.0 * 1024)))) + " MiB";
}

}  // namespace

double least_smoothing_bytes(GDALDataset &dem, GDALDataset *mask, int n, int band_height) {
  const double lines = dem.GetRasterYSize();
  const double columns = dem.GetRasterXSize();
  const double height = std::max(1, band_height);
  // The engine plans every column once: the first column of its window and
  // its place in it, two ints.
  const double plan = 2.0 * sizeof(int) * columns;
  // A band holds its DEM lines as 32-bit cells, and its result lines as
  // 32-bit cells and their protection as bytes; the band plan one Band each.
  const double held = std::min(lines, height + n);
  const double band = columns * (held * 4 + height * (4 + 1));
  const double bands = std::ceil(lines / height) * sizeof(Band);
  return block_bytes(dem) + (mask != nullptr ? block_bytes(*mask) : 0) + plan + band + bands;
}

double machine_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  double bytes = static_cast<double>(pages) * static_cast<double>(page_size);
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    bytes = std::min(bytes, static_cast<double>(limit.rlim_cur));
  return bytes;
}

void refuse_beyond_memory(const SmoothingRequest &r) {
  const double least = least_smoothing_bytes(*r.dem, r.mask.get(), r.options.n, r.band_height);
  const double machine = machine_memory_bytes();
  if (machine <= 0 || least <= machine) return;
  throw GeoError(r.options.dem + " has " + std::to_string(r.lines) + " lines x " + std::to_string(r.columns) +
                 " columns: smoothing it takes at least " + memory_text(least) +
                 " of memory, more than this machine has");
}
