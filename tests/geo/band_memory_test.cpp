// The band plan cuts a raster into bands by the bytes a band holds for each
// of its cells: the estimate must be every buffer a band really holds, the
// reader's, the engine's planes, the protection's and the converter's, for
// integer and float DEMs, with and without nodata and protection.
#include <cmath>
#include <cstdint>
#include <limits>

#include "geo_fixture.h"
#include "smooth/band_converter.h"
#include "smooth/band_plan.h"
#include "smooth/band_reader.h"
#include "smooth/band_smoothing.h"
#include "smooth/smoothing_memory.h"

namespace {

enum class Holes { none, declared, nan };
enum class Mask { none, bytes, int16 };

struct Dem {
  const char *name;
  GDALDataType type;
  Holes holes;
  Mask mask;
  double held;    // the bytes a held cell takes, summed here from the buffers the stages fill
  double result;  // and a result cell
};

constexpr int lines = 40, columns = 30, n = 5;

void make_inputs(const Dem &d, const fs::path &dem, const fs::path &mask) {
  std::vector<double> z;
  std::vector<double> protect;
  for (int i = 0; i < lines; ++i)
    for (int j = 0; j < columns; ++j) {
      const bool hole = (i * 7 + j * 3) % 11 == 0;
      const double value = 100 + i * 0.5 + j * 0.25;
      z.push_back(hole && d.holes == Holes::declared ? 9999
                  : hole && d.holes == Holes::nan    ? std::numeric_limits<double>::quiet_NaN()
                  : GDALDataTypeIsFloating(d.type)   ? value
                                                     : std::round(value));
      protect.push_back((i + j) % 5 == 0 ? 1 : 0);
    }
  make_geotiff(dem, lines, columns, d.type, z, d.holes == Holes::declared ? std::optional<double>(9999) : std::nullopt);
  if (d.mask != Mask::none) make_geotiff(mask, lines, columns, d.mask == Mask::bytes ? GDT_Byte : GDT_Int16, protect);
}

class BandMemory : public GeoTest, public ::testing::WithParamInterface<Dem> {};

TEST_P(BandMemory, TheBytesOfACellAreEveryBufferABandHolds) {
  const Dem &d = GetParam();
  const fs::path dem = images / "dem.tif", mask = images / "mask.tif";
  make_inputs(d, dem, mask);
  SmoothOptions options;
  options.dem = dem.string();
  options.out = (images / "out.tif").string();
  options.n = n;
  options.threads = 2;
  if (d.mask != Mask::none) options.mask = mask.string();
  SmoothingRequest r = prepare_smoothing(options);

  const BandCellBytes cell = band_cell_bytes(band_buffers(r));
  EXPECT_EQ(cell.held, d.held);
  EXPECT_EQ(cell.result, d.result);

  // A band inside the raster, its windows reaching lines above and below.
  const Band band = plan_bands(10, 20, 10, n, lines).front();
  ASSERT_EQ(band.held(), 10 + n);
  BandReader reader(r);
  BandWork work;
  SmoothTally tally;
  reader.read(band, {0, columns, 0, columns}, 0, &work, tally);
  BandSmoothing(r).smooth(work, tally);
  BandConverter(r).convert(work);
  const double held_cells = static_cast<double>(work.held_cells()), result_cells = static_cast<double>(work.result_cells());
  EXPECT_EQ(static_cast<double>(work.buffer_bytes() + reader.buffer_bytes()),
            held_cells * cell.held + result_cells * cell.result);

  // Bands of the height planned for the raster's columns stay within the budget.
  const double a_cell = cell.total();
  const int height = band_height(100000, 1000000, 0, a_cell);
  EXPECT_LE(height * 100000.0 * a_cell, static_cast<double>(band_budget));
  EXPECT_GT((height + 1) * 100000.0 * a_cell, static_cast<double>(band_budget));
}

// The bytes a held cell takes: the engine's DEM cell (4) and the validity
// the reader finds (1), the validity the engine is given where cells can
// be nodata (1), the reader's doubles where it reads the lines so (8). A
// result cell: the engine's result (4) and protection (1), the holes (1),
// a Float64 DEM's values as read (8), the output cell, the mask as read
// (a byte, or a double for a mask raster of other cells).
INSTANTIATE_TEST_SUITE_P(
    Dems, BandMemory,
    ::testing::Values(Dem{"int16", GDT_Int16, Holes::none, Mask::none, 4 + 1, 4 + 1 + 2},
                      Dem{"int16_nodata_byte_mask", GDT_Int16, Holes::declared, Mask::bytes, 4 + 1 + 1, 4 + 1 + 1 + 2 + 1},
                      Dem{"int16_nodata_int16_mask", GDT_Int16, Holes::declared, Mask::int16, 4 + 1 + 1,
                          4 + 1 + 1 + 2 + 8},
                      Dem{"uint32_nodata", GDT_UInt32, Holes::declared, Mask::none, 4 + 1 + 1 + 8, 4 + 1 + 1 + 4},
                      Dem{"float32_nan_byte_mask", GDT_Float32, Holes::nan, Mask::bytes, 4 + 1 + 1, 4 + 1 + 1 + 4 + 1},
                      Dem{"float64_nodata_byte_mask", GDT_Float64, Holes::declared, Mask::bytes, 4 + 1 + 1 + 8,
                          4 + 1 + 1 + 8 + 8 + 1}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
