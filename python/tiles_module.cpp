// dorvelune._tiles: one tiled GeoTIFF written from blocks of whole lines of
// tiles compressed apart, as the ranks of dorvelune-geo-mpi write theirs.
// Every block is compressed where it lies (a dask task, on any process)
// into the bytes of its tiles and the sums of its lines; one assembly then
// places those bytes in a temporary file beside the output, writes the
// directory GDAL makes for the whole file after them and renames the file
// into place. No tile is compressed twice, and nothing is shared between
// the blocks but the layout of the file.
#include <cpl_conv.h>
#include <cpl_string.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "memory_error.h"
#include "common/atomic_output.h"
#include "common/dem_type.h"
#include "common/gdal_support.h"
#include "geo_warnings.h"
#include "output_names.h"
#include "smooth/output_statistics.h"
#include "smooth/placed_output.h"
#include "smooth/smooth_request.h"
#include "smooth/tile_rows.h"

namespace py = pybind11;

namespace {

// What every block and the assembly agree on: the output, its grid and
// cells, nodata, georeferencing and creation options. Plain values, so
// that it travels to other processes.
struct Layout {
  std::string path;
  int lines = 0;
  int columns = 0;
  std::string dtype;  // numpy's name of the cells: "int16", "float32"...
  std::optional<double> nodata;
  std::optional<std::array<double, 6>> geotransform;  // GDAL's order
  std::string crs;                                    // WKT, or "" for none
  std::vector<std::string> creation;                  // NAME=VALUE, over the defaults
  int threads = 1;                                    // GDAL's compression threads; 0: every core
};

py::tuple layout_state(const Layout &l) {
  return py::make_tuple(l.path, l.lines, l.columns, l.dtype, l.nodata, l.geotransform, l.crs, l.creation, l.threads);
}

Layout layout_from(const py::tuple &t) {
  if (t.size() != 9) throw std::runtime_error("not the state of a dorvelune._tiles.Layout");
  return Layout{t[0].cast<std::string>(),
                t[1].cast<int>(),
                t[2].cast<int>(),
                t[3].cast<std::string>(),
                t[4].cast<std::optional<double>>(),
                t[5].cast<std::optional<std::array<double, 6>>>(),
                t[6].cast<std::string>(),
                t[7].cast<std::vector<std::string>>(),
                t[8].cast<int>()};
}

// GDAL's cell type for numpy's; signed bytes are Byte cells that say so.
GDALDataType gdal_type(const std::string &dtype) {
  static const std::pair<const char *, GDALDataType> types[] = {
      {"uint8", GDT_Byte},     {"int8", GDT_Byte},     {"int16", GDT_Int16},     {"uint16", GDT_UInt16},
      {"int32", GDT_Int32},    {"uint32", GDT_UInt32}, {"int64", GDT_Int64},     {"uint64", GDT_UInt64},
      {"float32", GDT_Float32}, {"float64", GDT_Float64}};
  for (const auto &[name, type] : types)
    if (dtype == name) return type;
  throw py::value_error("cells of " + dtype + " cannot be written to a GeoTIFF by to_geotiff");
}

// GDAL's sidecars stay off for what this module writes in memory: the
// user's own GDAL settings elsewhere in the process are left alone.
class NoSidecars {
 public:
  NoSidecars() { CPLSetThreadLocalConfigOption("GDAL_PAM_ENABLED", "NO"); }
  ~NoSidecars() { CPLSetThreadLocalConfigOption("GDAL_PAM_ENABLED", nullptr); }
  NoSidecars(const NoSidecars &) = delete;
  NoSidecars &operator=(const NoSidecars &) = delete;
};

// A raster without cells that holds the georeferencing, for the GeoTIFFs
// made as smooth makes them from its DEM.
Dataset georeferencing(const Layout &l, GDALDataType type) {
  GDALDriver *driver = GetGDALDriverManager()->GetDriverByName("VRT");
  if (driver == nullptr) throw GeoError("this GDAL has no VRT driver");
  Dataset reference(driver->Create("", l.columns, l.lines, 1, type, nullptr));
  if (!reference) throw GeoError("cannot write " + l.path + gdal_reason());
  if (l.geotransform) {
    std::array<double, 6> geotransform = *l.geotransform;
    reference->SetGeoTransform(geotransform.data());
  }
  if (!l.crs.empty()) {
    OGRSpatialReference crs;
    if (crs.SetFromUserInput(l.crs.c_str()) != OGRERR_NONE)
      throw py::value_error("the coordinate system of " + l.path + " is not one GDAL reads: " + l.crs);
    reference->SetSpatialRef(&crs);
  }
  return reference;
}

// The request of smooth whose output is this layout's file: what the
// shared writing code reads of it.
std::unique_ptr<SmoothingRequest> request_of(const Layout &l) {
  for (const std::string &option : l.creation)
    if (option.find('=') == std::string::npos || option.front() == '=')
      throw py::value_error("the creation option " + option + " is not NAME=VALUE");
  if (l.lines < 1 || l.columns < 1) throw py::value_error("an empty array makes no GeoTIFF");
  auto r = std::make_unique<SmoothingRequest>();
  r->options.out = l.path;
  r->options.creation = l.creation;
  r->options.threads = l.threads;
  r->lines = l.lines;
  r->columns = l.columns;
  r->output_type = gdal_type(l.dtype);
  r->signed_bytes = l.dtype == "int8";
  r->has_nodata = l.nodata.has_value();
  r->nodata_value = l.nodata.value_or(0);
  r->lossy = lossy_option(l.creation).value_or("");
  r->dem = georeferencing(l, r->output_type);
  r->failures = FailureWatch();
  return r;
}

int tile_lines_of(const SmoothingRequest &r) {
  const int lines = output_tile_lines(r);
  if (lines == 0)
    throw py::value_error("the creation options of " + r.options.out +
                          " make no tiled GeoTIFF (strips, or options GDAL refuses)");
  return lines;
}

int tile_lines(const Layout &l) {
  NoSidecars no_sidecars;
  return tile_lines_of(*request_of(l));
}

// (lines, columns, geotransform or None, WKT or "", nodata or None) of a raster.
py::tuple georeferencing_of(const std::string &path) {
  const Dataset raster = open_raster(path);
  std::optional<std::array<double, 6>> geotransform;
  std::array<double, 6> values{};
  if (raster->GetGeoTransform(values.data()) == CE_None) geotransform = values;
  std::string wkt;
  if (const OGRSpatialReference *crs = raster->GetSpatialRef()) {
    char *text = nullptr;
    const char *const options[] = {"FORMAT=WKT2_2019", nullptr};
    if (crs->exportToWkt(&text, options) == OGRERR_NONE && text != nullptr) wkt = text;
    CPLFree(text);
  }
  return py::make_tuple(raster->GetRasterYSize(), raster->GetRasterXSize(), geotransform, wkt,
                        declared_nodata(*raster->GetRasterBand(1)));
}

// The sums of each line as bytes: they cross between processes of the same
// machine type only, and keep their long doubles whole.
py::bytes sums_bytes(const std::vector<LineSums> &sums) {
  return py::bytes(reinterpret_cast<const char *>(sums.data()), sums.size() * sizeof(LineSums));
}

std::vector<LineSums> sums_from(const py::bytes &bytes) {
  const std::string_view view = bytes;
  if (view.size() % sizeof(LineSums) != 0) throw py::value_error("not the sums of lines of an encoded block");
  std::vector<LineSums> sums(view.size() / sizeof(LineSums));
  std::memcpy(static_cast<void *>(sums.data()), view.data(), view.size());
  return sums;
}

// The lines [first_line, first_line + lines) of the file, whole lines of
// tiles: the bytes of their tiles (line of tiles after line of tiles, left
// to right), the size of each, and the sums of every line.
py::tuple encode(const Layout &l, const py::array &cells, int first_line) {
  if (cells.ndim() != 2 || cells.shape(1) != l.columns || cells.shape(0) < 1 ||
      first_line < 0 || cells.shape(0) > l.lines - first_line)
    throw py::value_error("a block of " + std::to_string(cells.ndim()) + " dimensions does not fit the lines of " +
                          l.path);
  if (py::str(cells.dtype()).cast<std::string>() != l.dtype || !(cells.flags() & py::array::c_style))
    throw py::value_error("a block to encode must be a C-ordered array of " + l.dtype + " cells");
  const int lines = static_cast<int>(cells.shape(0));
  const std::size_t line_bytes = static_cast<std::size_t>(l.columns) * static_cast<std::size_t>(cells.itemsize());
  const auto *data = static_cast<const std::byte *>(cells.data());
  std::vector<std::byte> tiles;
  std::vector<std::uint64_t> sizes;
  std::vector<LineSums> sums(static_cast<std::size_t>(lines));
  {
    py::gil_scoped_release released;
    NoSidecars no_sidecars;
    const std::unique_ptr<SmoothingRequest> r = request_of(l);
    const int tile = tile_lines_of(*r);
    if (first_line % tile != 0 || (lines % tile != 0 && first_line + lines != l.lines))
      throw py::value_error("a block of lines " + std::to_string(first_line) + " to " +
                            std::to_string(first_line + lines) + " is not whole lines of tiles of " + l.path);
    for (int row = 0; row < lines; row += tile) {
      const EncodedRow encoded = encode_tile_row(*r, data + static_cast<std::size_t>(row) * line_bytes,
                                                 std::min(tile, lines - row));
      tiles.insert(tiles.end(), encoded.bytes.begin(), encoded.bytes.end());
      sizes.insert(sizes.end(), encoded.sizes.begin(), encoded.sizes.end());
    }
    const OutputBand band{first_line, lines, l.columns, r->output_type, data};
    sum_lines(*r, band, 0, lines, sums.data());
  }
  raise_geo_warnings();
  return py::make_tuple(py::bytes(reinterpret_cast<const char *>(tiles.data()), tiles.size()), sizes,
                        sums_bytes(sums));
}

// The file of a layout, assembled from its encoded blocks in any order:
// nothing is at its path until commit(), and close() (or a failure)
// removes the temporary file.
class Assembly {
 public:
  explicit Assembly(const Layout &l) : request_(request_of(l)) {
    NoSidecars no_sidecars;
    tile_lines_ = tile_lines_of(*request_);
    placed_ = std::make_unique<PlacedOutput>(*request_, tile_lines_);
    statistics_ = std::make_unique<OutputStatistics>(*request_);
    placed_lines_.assign(static_cast<std::size_t>(request_->lines), false);
  }

  void place(int first_line, const py::bytes &tiles, const std::vector<std::uint64_t> &sizes, const py::bytes &sums) {
    if (!placed_) throw py::value_error("the assembly of " + request_->options.out + " is closed");
    const std::vector<LineSums> lines = sums_from(sums);
    const int count = static_cast<int>(lines.size());
    const std::string_view bytes = tiles;
    const int rows = (count + tile_lines_ - 1) / tile_lines_;
    if (count == 0 || first_line < 0 || count > request_->lines - first_line || sizes.size() % rows != 0 ||
        std::accumulate(sizes.begin(), sizes.end(), std::uint64_t{0}) != bytes.size())
      throw py::value_error("an encoded block does not fit " + request_->options.out);
    for (int i = first_line; i < first_line + count; ++i)
      if (placed_lines_[static_cast<std::size_t>(i)])
        throw py::value_error("line " + std::to_string(i) + " of " + request_->options.out + " is placed twice");
    const std::size_t across = sizes.size() / static_cast<std::size_t>(rows);
    {
      py::gil_scoped_release released;
      const std::uint64_t offset = placed_->reserve(bytes.size());
      const auto *first = reinterpret_cast<const std::byte *>(bytes.data());
      place_tiles(placed_->temporary(), request_->options.out, std::vector<std::byte>(first, first + bytes.size()),
                  offset);
      std::uint64_t at = offset;
      for (int row = 0; row < rows; ++row) {
        const auto from = sizes.begin() + static_cast<std::ptrdiff_t>(row * across);
        const std::vector<std::uint64_t> row_sizes(from, from + static_cast<std::ptrdiff_t>(across));
        placed_->record(first_line + row * tile_lines_, at, row_sizes);
        at = std::accumulate(row_sizes.begin(), row_sizes.end(), at);
      }
    }
    statistics_->add(first_line, lines);
    for (int i = first_line; i < first_line + count; ++i) placed_lines_[static_cast<std::size_t>(i)] = true;
    placed_count_ += count;
  }

  void commit() {
    if (!placed_) throw py::value_error("the assembly of " + request_->options.out + " is closed");
    if (placed_count_ != request_->lines)
      throw py::value_error(std::to_string(request_->lines - placed_count_) + " lines of " + request_->options.out +
                            " were never placed");
    {
      py::gil_scoped_release released;
      NoSidecars no_sidecars;
      placed_->commit(*statistics_);
    }
    close();
    raise_geo_warnings();
  }

  void close() {
    statistics_.reset();
    placed_.reset();
  }

 private:
  std::unique_ptr<SmoothingRequest> request_;
  int tile_lines_ = 0;
  std::unique_ptr<PlacedOutput> placed_;
  std::unique_ptr<OutputStatistics> statistics_;
  std::vector<bool> placed_lines_;
  int placed_count_ = 0;
};

}  // namespace

PYBIND11_MODULE(_tiles, m) {
  say_bad_alloc_in_words();
  keep_geo_warnings();
  m.doc() = "The tiled GeoTIFF of dorvelune.to_geotiff, compressed block by block.";
  GDALAllRegister();
  py::register_exception_translator([](std::exception_ptr failure) {
    try {
      if (failure) std::rethrow_exception(failure);
    } catch (const GeoError &error) {
      PyErr_SetString(PyExc_OSError, error.what());
    }
  });
  py::class_<Layout>(m, "Layout", "The output file, its grid, cells, nodata, georeferencing and creation options.")
      .def(py::init<std::string, int, int, std::string, std::optional<double>, std::optional<std::array<double, 6>>,
                    std::string, std::vector<std::string>, int>(),
           py::arg("path"), py::arg("lines"), py::arg("columns"), py::arg("dtype"), py::arg("nodata"),
           py::arg("geotransform"), py::arg("crs"), py::arg("creation"), py::arg("threads"))
      .def_readonly("path", &Layout::path)
      .def_readonly("lines", &Layout::lines)
      .def_readonly("columns", &Layout::columns)
      .def(py::pickle(&layout_state, &layout_from));
  m.def("tile_lines", &tile_lines, "The lines of the file's tiles; ValueError when its options make strips.",
        py::arg("layout"));
  m.def("georeferencing_of", &georeferencing_of,
        "(lines, columns, geotransform, WKT, nodata) of a raster, for like=.", py::arg("path"));
  m.def("encode", &encode, "(tiles, sizes, sums) of the whole lines of tiles of the file from first_line on.",
        py::arg("layout"), py::arg("cells"), py::arg("first_line"));
  py::class_<Assembly>(m, "Assembly", "The file assembled from its encoded blocks, in place once committed.")
      .def(py::init<const Layout &>(), py::arg("layout"))
      .def("place", &Assembly::place, py::arg("first_line"), py::arg("tiles"), py::arg("sizes"), py::arg("sums"))
      .def("commit", &Assembly::commit)
      .def("close", &Assembly::close);
}
