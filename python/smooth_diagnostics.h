// What dorvelune._engine tells beside its result: a warning where a mask is
// given that protects no cell.
#pragma once

#include <pybind11/pybind11.h>

#include "smooth_arguments.h"

namespace py = pybind11;

// A mask given that protects no cell is likely a mistake (a code that
// names no river, a mask of 0 and 255): the call warns, naming its values.
void warn_of_a_mask_that_protects_nothing(const Checked &c, py::handle mask_code);
