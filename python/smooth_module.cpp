// dorvelune._engine: the program's smoothing on numpy arrays, the bindings
// alone. The arguments are checked in smooth_arguments, the arrays laid out
// for the engine in numpy_planes, smoothed in smooth_driver; the warnings
// come from smooth_diagnostics.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "memory_error.h"
#include "smooth_arguments.h"
#include "smooth_diagnostics.h"
#include "smooth_driver.h"

namespace py = pybind11;

namespace {

py::array smooth(const py::object &dem, py::handle window, const py::object &mask, py::handle mask_code,
                 py::handle nodata, py::handle rounding, py::handle threads, const py::object &valid) {
  Checked c = checked(dem, window, mask, mask_code, CellArguments{nodata, rounding}, threads);
  check_valid(c, valid);
  warn_of_a_mask_that_protects_nothing(c, mask_code);
  return smooth_checked(c);
}

void check(const py::object &dem, py::handle window, const py::object &mask, py::handle mask_code,
           py::handle nodata, py::handle rounding, py::handle threads) {
  checked(dem, window, mask, mask_code, CellArguments{nodata, rounding}, threads);
}

// One band of a raster of `lines` lines: `held` holds DEM lines from
// held_first on, at least those that the windows of result lines
// [first_line, end_line) read; `mask` holds the band's own lines. The
// arguments are checked as for the whole raster.
py::array smooth_lines(const py::object &held, py::handle window, const py::object &mask, py::handle mask_code,
                       py::handle nodata, py::handle rounding, py::handle threads, py::handle lines,
                       py::handle first_line, py::handle end_line, py::handle held_first) {
  const BandArguments band{lines, first_line, end_line, held_first};
  return smooth_checked(checked(held, window, mask, mask_code, CellArguments{nodata, rounding}, threads, &band));
}

}  // namespace

PYBIND11_MODULE(_engine, m) {
  say_bad_alloc_in_words();
  m.doc() = "The dorvelune smoothing engine; dorvelune.smooth is its interface.";
  m.def("smooth", &smooth, "The cells of dorvelune.smooth, whose docstring says what they are.", py::arg("dem"),
        py::arg("window"), py::arg("mask"), py::arg("mask_code"), py::arg("nodata"), py::arg("rounding"),
        py::arg("threads"), py::arg("valid") = py::none());
  m.def("check", &check, "The refusals of smooth, without smoothing: the arrays' cells, shapes and the arguments.",
        py::arg("dem"), py::arg("window"), py::arg("mask"), py::arg("mask_code"), py::arg("nodata"),
        py::arg("rounding"), py::arg("threads"));
  m.def("held_lines", &held_lines_of, "The DEM lines [first, end) that the windows of a band of result lines read.",
        py::arg("first_line"), py::arg("end_line"), py::arg("window"), py::arg("lines"));
  m.def("smooth_lines", &smooth_lines, "The result lines [first_line, end_line) of a raster of `lines` lines, from "
        "the DEM lines held from held_first on.", py::arg("dem"), py::arg("window"), py::arg("mask"),
        py::arg("mask_code"), py::arg("nodata"), py::arg("rounding"), py::arg("threads"), py::arg("lines"),
        py::arg("first_line"), py::arg("end_line"), py::arg("held_first"));
  m.attr("__version__") = DORVELUNE_VERSION;
}
