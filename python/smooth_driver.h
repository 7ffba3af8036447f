// The smoothing of dorvelune._engine: the DEM laid out as the engine's
// planes of 32-bit or float32 cells (16-bit cells for uint8 and uint16
// DEMs, by zero extension; 32-bit cells for the other integers, those of
// uint32, int64 and uint64 DEMs only where their valid values fit), its
// validity, the engine's smoother over the band in steps between which
// Ctrl-C is seen, with the GIL released, and the result in the DEM's own
// type as the front ends' policy says.
#pragma once

#include <pybind11/numpy.h>

#include "smooth_arguments.h"

namespace py = pybind11;

// The band's result lines, from the checked DEM, mask and arguments.
py::array smooth_checked(const Checked &c);
