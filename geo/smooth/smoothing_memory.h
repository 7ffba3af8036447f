// The memory that smoothing a raster takes at the least, known from the
// headers of its inputs alone: a header that declares more than this
// machine holds (a lying one, or a raster too wide for it) is refused before
// anything is allocated for its cells.
#pragma once

#include <gdal_priv.h>

#include "band_plan.h"

struct SmoothingRequest;

// What the request's band hold (band_cell_bytes() counts it): the reader's
// lines as doubles unless the cells are read as the engine smooths them,
// the validity and the holes where cells can be nodata, a Float64 DEM's
// values, the output's cells and the protection as it is read.
BandBuffers band_buffers(const SmoothingRequest &request);

// Bytes that smoothing takes at the least, as a double (a product of a
// header's sizes may pass 64 bits): one block of the DEM (and of the mask
// raster), which GDAL decodes whole; the engine's plan of the columns and
// the buffers of one of its threads; and every buffer of one band of the
// run's height with the DEM lines its windows read.
double least_smoothing_bytes(GDALDataset &dem, GDALDataset *mask, int n, int band_height);

// The memory this machine gives a process: its physical memory, or less
// under a limit on the address space; 0 when it cannot be known.
double machine_memory_bytes();

// Refuses the request ("DEM has L lines x C columns: smoothing it takes at
// least X GiB of memory, more than this machine has") when its least bytes
// pass the machine's memory.
void refuse_beyond_memory(const SmoothingRequest &request);
