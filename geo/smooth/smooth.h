// smooth: a GeoTIFF DEM and its rivers (or a mask raster) to a smoothed
// GeoTIFF in one command, for DEMs of any size. The cells are those of the
// four-step path (import, mask, the program, export --like DEM) with the
// same options: the DEM is converted as import converts it, the rivers are
// burnt as mask burns them, the program's own engine smooths, and the
// result gets export's cell type, nodata and georeferencing. The DEM is read
// in bands of lines, each with the lines its windows need, so that memory
// depends on the columns, never on the lines; reading, smoothing and
// writing overlap.
//
// The pieces: a request opens and checks everything (smooth_request.h);
// smooth_lines smooths a range of result lines and hands each band, in
// order, to a sink (smooth_stream.h); SmoothOutput is the GeoTIFF
// (smooth_output.h); smooth_dem is the whole command, a GeoTIFF written
// whole or not at all.
#pragma once

#include <gdal.h>

#include "smooth_output.h"
#include "smooth_request.h"
#include "smooth_stream.h"

// The whole command: OUT.tif written under a temporary name beside it and
// renamed once complete.
SmoothReport smooth_dem(const SmoothOptions &options, GDALProgressFunc progress, void *progress_arg = nullptr);
