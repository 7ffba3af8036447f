// smooth on DEMs as they come: every cell type smoothed in its own cells and
// written in its own type; nodata (a nodata value, NaN, GDAL's mask band)
// left out of the windows and kept as nodata; the output's statistics and
// the end-of-run counts. The real binary, in a temporary directory, against
// a plain loop over the smoothing written here.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "geo_fixture.h"
#include "rounding.h"
#include "run_binary.h"
#include "weights.h"
#include "window_reference.h"

namespace {

constexpr int lines = 37;
constexpr int columns = 44;

std::vector<std::string> geo(std::vector<std::string> args) {
  args.insert(args.begin(), DORVELUNE_GEO);
  return args;
}

// Rough terrain around `base`, neighbours up to `step` apart.
double rough(int i, int j, double base, double step) {
  const std::uint32_t h = static_cast<std::uint32_t>(i * 7919 + j * 104729) * 2654435761u;
  return base + static_cast<double>(h % 2001) / 1000.0 * step - step + 0.75 * i - 0.5 * j;
}

template <typename T>
std::vector<T> cells_of(double base, double step, bool whole) {
  std::vector<T> cells;
  for (int i = 0; i < lines; ++i)
    for (int j = 0; j < columns; ++j) {
      const double z = rough(i, j, base, step);
      cells.push_back(static_cast<T>(whole ? std::round(z) : z));
    }
  return cells;
}

std::vector<double> read_all(const fs::path &path) {
  Dataset raster = open_raster(path.string());
  return read_channel<double>(*raster->GetRasterBand(1), nullptr);
}

std::string type_of(const fs::path &path) {
  Dataset raster = open_raster(path.string());
  return GDALGetDataTypeName(raster->GetRasterBand(1)->GetRasterDataType());
}

std::string counts_line(const fs::path &out, const std::string &type, int n, long long smoothed, long long kept,
                        long long nodata, long long renormalised) {
  return out.string() + ": " + type + " cells, " + std::to_string(lines) + " lines x " + std::to_string(columns) +
         " columns, window size " + std::to_string(n) + "\n" + std::to_string(smoothed) + " cells smoothed, " +
         std::to_string(kept) + " kept (rivers or mask), " + std::to_string(nodata) + " nodata; " +
         std::to_string(renormalised) + " of the smoothed next to nodata (their windows use only valid cells)\n";
}

std::string g4(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4g", v == 0 ? 0.0 : v);
  return text;
}

// The report's line of what the smoothing changed: the mean, RMS and
// largest absolute of result - DEM over the smoothed cells.
std::string change_line(const std::vector<double> &changes) {
  double sum = 0, squares = 0, largest = 0;
  for (const double c : changes) {
    sum += c;
    squares += c * c;
    largest = std::max(largest, std::fabs(c));
  }
  const double count = static_cast<double>(changes.size());
  return "the smoothing changed the smoothed cells by " + g4(sum / count) + " on average, " +
         g4(std::sqrt(squares / count)) + " RMS, " + g4(largest) + " at most\n";
}

// An integer DEM smoothed as it is gives import's cells of its width (16
// bits for Byte and UInt16, 32 for the others), in its own type.
struct IntegerType {
  const char *name;
  GDALDataType type;
  double base;
  const char *bits;
};

class EveryIntegerType : public GeoTest, public ::testing::WithParamInterface<IntegerType> {};

TEST_P(EveryIntegerType, SmoothsInItsOwnCellsAsImportOfItsWidth) {
  const IntegerType &t = GetParam();
  const fs::path dem = images / "dem.tif";
  make_geotiff(dem, lines, columns, t.type, cells_of<double>(t.base, 40, true));
  const fs::path out = images / "out.tif", like = images / "like.tif";
  const Outcome done = run_binary({geo({"smooth", dem.string(), out.string(), "-n", "5"}), images, "", {}, 0});
  ASSERT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out.rfind(counts_line(out, t.name, 5, lines * columns, 0, 0, 0), 0), 0u) << done.out;
  const Outcome import = run_binary(
      {geo({"-q", "smooth", dem.string(), like.string(), "-n", "5", "--bits", t.bits}), images, "", {}, 0});
  ASSERT_EQ(import.status, 0) << import.err;
  EXPECT_EQ(type_of(out), t.name);
  EXPECT_EQ(read_all(out), read_all(like));
}

INSTANTIATE_TEST_SUITE_P(Types, EveryIntegerType,
                         ::testing::Values(IntegerType{"Byte", GDT_Byte, 120, "16"},
                                           IntegerType{"UInt16", GDT_UInt16, 40000, "16"},
                                           IntegerType{"Int16", GDT_Int16, -300, "32"},
                                           IntegerType{"UInt32", GDT_UInt32, 2000000000, "32"},
                                           IntegerType{"Int32", GDT_Int32, -1500000, "32"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The smoothed value of cell (i, j): the program's estimate where its
// window is whole, the renormalised estimate where it holds nodata.
double estimate(const std::vector<float> &cells, const std::vector<bool> &valid, int n, int i, int j) {
  const auto at = [](int line, int column) { return static_cast<std::size_t>(line) * columns + column; };
  const WindowSums sums = window_sums(
      n, i, j, lines, columns, [&](int line, int column) { return cells[at(line, column)]; },
      [&](int line, int column) { return valid[at(line, column)]; });
  return sums.whole ? sums.z : renormalised(sums);
}

// A DEM with a nodata border of ragged width, scattered holes and a mask
// raster that keeps some cells, smoothed with its defaults.
struct Holes {
  const char *name;
  GDALDataType type;
  std::optional<double> nodata;  // declared; none: the holes are NaN
  std::vector<std::string> options;
  bool nearest;
  double hole_value;
};

class NodataLeftOut : public GeoTest, public ::testing::WithParamInterface<Holes> {};

TEST_P(NodataLeftOut, CellsStatisticsAndCounts) {
  const Holes &h = GetParam();
  const bool floating = GDALDataTypeIsFloating(h.type);
  std::vector<double> z;
  std::vector<bool> valid;
  std::vector<std::uint8_t> mask;
  for (int i = 0; i < lines; ++i)
    for (int j = 0; j < columns; ++j) {
      const bool hole = j < 2 + i % 3 || i >= lines - 2 || (i * 5 + j * 3) % 41 == 0;
      double value = rough(i, j, floating ? 812.37 : -140, 25);
      if (h.type == GDT_Float32) value = static_cast<float>(value);  // as the file holds it
      valid.push_back(!hole);
      z.push_back(hole ? h.hole_value : floating ? value : std::round(value));
      mask.push_back((i + 2 * j) % 9 == 0 ? 1 : 0);
    }
  const fs::path dem = images / "dem.tif", mask_tif = images / "mask.tif", out = images / "out.tif";
  make_geotiff(dem, lines, columns, h.type, z, h.nodata);
  make_geotiff(mask_tif, lines, columns, GDT_Byte, mask);
  std::vector<std::string> args = {"smooth", dem.string(), out.string(), "-n", "5", "--mask", mask_tif.string()};
  args.insert(args.end(), h.options.begin(), h.options.end());
  for (const std::string height : {"1", "4", "0"}) {
    const Outcome done = run_binary({geo(args), images, "", {{"DORVELUNE_GEO_BAND_LINES", height}}, 0});
    ASSERT_EQ(done.status, 0) << done.err;

    // The input as the window holds it: float32, nearest.
    std::vector<float> cells(z.begin(), z.end());
    std::vector<double> expected, changes;
    long long kept = 0, nodata = 0, renormalised = 0;
    for (int i = 0; i < lines; ++i)
      for (int j = 0; j < columns; ++j) {
        const std::size_t k = static_cast<std::size_t>(i) * columns + j;
        const int y0 = window_first(i, 5, lines), x0 = window_first(j, 5, columns);
        bool whole = true;
        for (int ii = 0; ii <= 5; ++ii)
          for (int jj = 0; jj <= 5; ++jj) whole = whole && valid[static_cast<std::size_t>(y0 + ii) * columns + x0 + jj];
        if (!valid[k]) {
          ++nodata;
          expected.push_back(h.hole_value);
        } else if (mask[k] == 1) {
          ++kept;
          expected.push_back(z[k]);
        } else {
          renormalised += whole ? 0 : 1;
          const double e = estimate(cells, valid, 5, i, j);
          expected.push_back(floating ? static_cast<double>(static_cast<float>(e)) : h.nearest ? std::round(e)
                                                                                              : std::trunc(e));
          changes.push_back(expected.back() - z[k]);
        }
      }
    const std::string type = GDALGetDataTypeName(h.type);
    EXPECT_EQ(done.out, counts_line(out, type, 5, lines * columns - kept - nodata, kept, nodata, renormalised) +
                            change_line(changes));
    const std::vector<double> result = read_all(out);
    for (std::size_t k = 0; k < result.size(); ++k)
      ASSERT_TRUE(result[k] == expected[k] || (std::isnan(result[k]) && std::isnan(expected[k])))
          << "bands of " << height << ": line " << k / columns << ", column " << k % columns << ": " << result[k]
          << ", the loop gives " << expected[k];

    Dataset written = open_raster(out.string());
    GDALRasterBand &band = *written->GetRasterBand(1);
    EXPECT_EQ(GDALGetDataTypeName(band.GetRasterDataType()), type);
    int has_nodata = FALSE;
    const double written_nodata = band.GetNoDataValue(&has_nodata);
    EXPECT_EQ(has_nodata != FALSE, h.nodata.has_value());
    if (h.nodata) {
      EXPECT_EQ(written_nodata, *h.nodata);
    }
    // The statistics of the valid cells, as GDAL's own would be.
    double sum = 0, squares = 0, low = std::numeric_limits<double>::max(), high = -low;
    long long count = 0;
    for (std::size_t k = 0; k < expected.size(); ++k)
      if (valid[k]) {
        ++count;
        sum += expected[k];
        squares += expected[k] * expected[k];
        low = std::min(low, expected[k]);
        high = std::max(high, expected[k]);
      }
    const double mean = sum / count;
    // Written with 14 significant digits, as GDAL writes them.
    EXPECT_NEAR(std::stod(band.GetMetadataItem("STATISTICS_MINIMUM")), low, 1e-11 * std::fabs(low));
    EXPECT_NEAR(std::stod(band.GetMetadataItem("STATISTICS_MAXIMUM")), high, 1e-11 * std::fabs(high));
    EXPECT_NEAR(std::stod(band.GetMetadataItem("STATISTICS_MEAN")), mean, 1e-9 * std::fabs(mean));
    EXPECT_NEAR(std::stod(band.GetMetadataItem("STATISTICS_STDDEV")), std::sqrt(squares / count - mean * mean), 1e-6);
    char percent[32];
    std::snprintf(percent, sizeof percent, "%.4g", 100.0 * count / (lines * columns));
    EXPECT_STREQ(band.GetMetadataItem("STATISTICS_VALID_PERCENT"), percent);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Dems, NodataLeftOut,
    ::testing::Values(Holes{"Float32WithMinus9999", GDT_Float32, -9999.0, {}, false, -9999},
                      Holes{"Float64UndeclaredNan", GDT_Float64, std::nullopt, {}, false,
                            std::numeric_limits<double>::quiet_NaN()},
                      Holes{"Int16Truncated", GDT_Int16, -32768.0, {"--rounding", "truncate"}, false, -32768},
                      Holes{"Int16RoundedByDefault", GDT_Int16, -32768.0, {}, true, -32768},
                      Holes{"Int32Nearest", GDT_Int32, -9999.0, {"--rounding", "nearest"}, true, -9999}),
    [](const auto &info) { return std::string(info.param.name); });

// The mask band: cells that GDAL's mask of the DEM leaves out are nodata,
// although the DEM declares no nodata value.
TEST_F(GeoTest, CellsOutsideTheMaskBandAreLeftOut) {
  const fs::path dem = images / "dem.tif", out = images / "out.tif", stand_in = images / "stand_in.tif";
  std::vector<std::int16_t> cells = cells_of<std::int16_t>(500, 30, true);
  make_geotiff(dem, lines, columns, GDT_Int16, cells);
  {
    Dataset raster(GDALDataset::Open(dem.string().c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE));
    ASSERT_EQ(raster->CreateMaskBand(GMF_PER_DATASET), CE_None);
    GDALRasterBand &mask = *raster->GetRasterBand(1)->GetMaskBand();
    std::vector<std::uint8_t> valid(static_cast<std::size_t>(lines) * columns, 255);
    for (int j = 0; j < columns; ++j) valid[static_cast<std::size_t>(10) * columns + j] = 0;  // line 10 invalid
    ASSERT_EQ(mask.RasterIO(GF_Write, 0, 0, columns, lines, valid.data(), columns, lines, GDT_Byte, 0, 0, nullptr),
              CE_None);
  }
  const Outcome done = run_binary({geo({"smooth", dem.string(), out.string(), "-n", "3"}), images, "", {}, 0});
  ASSERT_EQ(done.status, 0) << done.err;
  // Lines 8, 9 and 11 have line 10 in their windows; the others are whole.
  EXPECT_EQ(done.out.rfind(counts_line(out, "Int16", 3, lines * columns - columns, 0, columns, 3 * columns), 0), 0u)
      << done.out;
  const Outcome whole = run_binary(
      {geo({"-q", "smooth", dem.string(), stand_in.string(), "-n", "3", "--bits", "32", "--nodata-value", "0"}), images,
       "", {}, 0});
  ASSERT_EQ(whole.status, 0) << whole.err;
  const std::vector<double> a = read_all(out), b = read_all(stand_in);
  for (int i = 0; i < lines; ++i) {
    if (i >= 8 && i <= 11) continue;
    for (int j = 0; j < columns; ++j)
      ASSERT_EQ(a[static_cast<std::size_t>(i) * columns + j], b[static_cast<std::size_t>(i) * columns + j]) << i;
  }
  // The output declares a nodata value of its own for them: the type's lowest.
  Dataset written = open_raster(out.string());
  int has_nodata = FALSE;
  EXPECT_EQ(written->GetRasterBand(1)->GetNoDataValue(&has_nodata), -32768);
  EXPECT_TRUE(has_nodata);
  for (int j = 0; j < columns; ++j) EXPECT_EQ(a[static_cast<std::size_t>(10) * columns + j], -32768);
  // Cut into bands, whose lines are shared with the band before: the same cells.
  for (const std::string height : {"1", "2", "5"}) {
    const fs::path cut = images / ("cut" + height + ".tif");
    const Outcome banded = run_binary({geo({"-q", "smooth", dem.string(), cut.string(), "-n", "3"}), images, "",
                                       {{"DORVELUNE_GEO_BAND_LINES", height}}, 0});
    ASSERT_EQ(banded.status, 0) << banded.err;
    EXPECT_EQ(read_all(cut), a) << height;
  }
}

}  // namespace
