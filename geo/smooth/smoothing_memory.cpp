#include "smoothing_memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "band_plan.h"
#include "schedule.h"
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

BandBuffers band_buffers(const SmoothingRequest &r) {
  GDALRasterBand &channel = dem_channel(r);
  const bool all_valid = (channel.GetMaskFlags() & GMF_ALL_VALID) != 0;
  const bool own_cells = r.path != CellPath::import;
  const bool direct = (r.path == CellPath::integer && !may_exceed_engine_cells(r.cell_type)) ||
                      (r.path == CellPath::floating && r.reference_type == GDT_Float32);
  BandBuffers b;
  b.doubles = !direct;
  b.validity = own_cells && (r.has_nodata || !all_valid || is_floating(r.cell_type));
  b.holes = r.has_nodata || GDALDataTypeIsFloating(r.reference_type) || (own_cells && !all_valid);
  b.originals = r.path == CellPath::floating && keeps_protected_values(r.cell_type);
  b.output_cell = GDALGetDataTypeSizeBytes(r.output_type);
  if (r.rivers)
    b.protection_read = 1;  // the band's whole lines burnt, when it is cut into blocks of columns
  else if (r.mask)
    b.protection_read = r.mask->GetRasterBand(1)->GetRasterDataType() == GDT_Byte ? 1 : sizeof(double);
  return b;
}

double least_smoothing_bytes(GDALDataset &dem, GDALDataset *mask, int n, int band_height) {
  const double lines = dem.GetRasterYSize();
  const double columns = dem.GetRasterXSize();
  const double height = std::max(1, band_height);
  GDALRasterBand &channel = *dem.GetRasterBand(1);
  // Cells can be nodata where the DEM declares a nodata value or GDAL's mask
  // band says some are not valid: the band then carries their validity.
  int has_nodata = 0;
  channel.GetNoDataValue(&has_nodata);
  const bool validity = has_nodata != 0 || (channel.GetMaskFlags() & GMF_ALL_VALID) == 0;
  // The engine's own: its plan of every column and the buffers of one
  // thread (a smoothing has one at the least).
  const double engine = smoother_bytes(n, columns) + share_bytes(n, columns, validity);
  // A band holds its DEM lines and its result lines as the engine's job
  // planes; beside them, the result in the output's cell type, a Float64
  // DEM's cells as read (what its protected cells keep, and the reader's
  // lines of doubles), and where cells can be nodata, the result lines'
  // holes; the band plan one Band each. (Fewer than band_cell_bytes()
  // counts: this is the least any run of the header takes.)
  const EngineCellBytes job = band_job_cell_bytes(validity);
  const double held = std::min(lines, height + n);
  const double float64 = channel.GetRasterDataType() == GDT_Float64 ? 8 : 0;
  const double output = 1;  // the output's cells: a byte at the least
  const double band =
      columns * (held * (job.held + float64) + height * (job.result + output + float64 + (validity ? 1 : 0)));
  const double bands = std::ceil(lines / height) * sizeof(Band);
  return block_bytes(dem) + (mask != nullptr ? block_bytes(*mask) : 0) + engine + band + bands;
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
