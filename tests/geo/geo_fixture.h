// What the tests of dorvelune-geo share: a fresh images directory per test,
// the sample site, and small GeoTIFFs made on the spot.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/gdal_support.h"
#include "common/site.h"

namespace fs = std::filesystem;

inline const fs::path sample = DORVELUNE_SAMPLE_DIR;

inline std::vector<char> bytes_of(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline Descriptive descr_at(const fs::path &path) {
  Descriptive d;
  std::FILE *in = std::fopen(path.c_str(), "r");
  EXPECT_NE(in, nullptr) << path;
  if (in == nullptr) return d;
  EXPECT_TRUE(read_descriptive(in, d)) << path;
  std::fclose(in);
  return d;
}

inline std::vector<int> fields(const Descriptive &d) {
  return {d.lines, d.columns, d.cell_bytes, d.minimum, d.maximum, d.pixel_size};
}

// A GeoTIFF of one channel, north up, in geographic WGS 84 near the sample.
template <typename T>
void make_geotiff(const fs::path &path, int lines, int columns, GDALDataType type, const std::vector<T> &cells,
                  std::optional<double> nodata = std::nullopt) {
  Dataset grid = memory_raster(lines, columns, 1, type);
  write_channel(*grid->GetRasterBand(1), cells);
  double geotransform[6] = {-84.4, 1.0 / 1200, 0, 36.7, 0, -1.0 / 1200};
  grid->SetGeoTransform(geotransform);
  OGRSpatialReference wgs84;
  wgs84.importFromEPSG(4326);
  grid->SetSpatialRef(&wgs84);
  if (nodata) grid->GetRasterBand(1)->SetNoDataValue(*nodata);
  write_copy("GTiff", *grid, path.string(), {}, GDALDummyProgress);
}

// The temporary files of an output being written: OUT's name inside a
// private directory ".dorvelune-PID-START-XXXXXX" beside it.
inline std::vector<std::string> temporary_files_of(const fs::path &out) {
  std::vector<std::string> names;
  for (const auto &entry : fs::directory_iterator(out.parent_path()))
    if (entry.path().filename().string().rfind(".dorvelune-", 0) == 0 && fs::exists(entry.path() / out.filename()))
      names.push_back((entry.path().filename() / out.filename()).string());
  return names;
}

class GeoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_gdal();
    const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name();
    for (char &c : name)
      if (c == '/') c = '_';
    images = fs::temp_directory_path() / ("dorvelune-geo-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(images);
    fs::create_directories(images);
    site = images / "site";
  }
  void TearDown() override { fs::remove_all(images); }

  fs::path images;
  fs::path site;
};
