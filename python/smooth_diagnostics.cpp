#include "smooth_diagnostics.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "numpy_planes.h"

namespace {

// Whether no cell of the mask equals the code; most masks answer at their
// first lines.
bool protects_no_cell(const Grid<std::uint8_t> &mask, int code) {
  if (code < 0) return true;
  for (int i = 0; i < mask.lines; ++i) {
    const std::uint8_t *line = mask.line(i);
    if (mask.lines_adjacent()) {
      if (std::memchr(line, code, mask.columns) != nullptr) return false;
    } else {
      for (int j = 0; j < mask.columns; ++j)
        if (line[j * mask.column_stride] == code) return false;
    }
  }
  return true;
}

// The values a mask holds, as "0, 2 and 3" (or "False" for a bool mask).
std::string values_held(const Grid<std::uint8_t> &mask, bool as_bool) {
  std::vector<bool> held(256, false);
  for (int i = 0; i < mask.lines; ++i)
    for (int j = 0; j < mask.columns; ++j) held[mask.line(i)[j * mask.column_stride]] = true;
  std::vector<std::string> names;
  for (int v = 0; v < 256; ++v)
    if (held[v]) names.push_back(as_bool ? (v ? "True" : "False") : std::to_string(v));
  std::string text;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) text += k + 1 == names.size() ? " and " : ", ";
    text += names[k];
  }
  return text;
}

}  // namespace

// A mask given that protects no cell is likely a mistake (a code that
// names no river, a mask of 0 and 255): the call warns, naming its values.
void warn_of_a_mask_that_protects_nothing(const Checked &c, py::handle mask_code) {
  if (!c.masked || c.mask.size() == 0) return;
  const Grid<std::uint8_t> mask = grid_of<std::uint8_t>(c.mask);
  if (!protects_no_cell(mask, c.args.mask_code)) return;
  const std::string message =
      bool_mask(c.mask) ? "mask protects no cell: it holds " + values_held(mask, true) + " only"
                        : "mask protects no cell: no cell holds mask_code " + py::str(mask_code).cast<std::string>() +
                              "; it holds " + values_held(mask, false);
  if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 2) < 0) throw py::error_already_set();
}
