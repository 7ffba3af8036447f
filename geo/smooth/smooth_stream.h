// Result lines smoothed band by band, each band in blocks of columns: each
// block read, smoothed by the program's engine and converted, then handed
// in order to a sink, the three stages overlapping on threads of their own
// when the run has more than two CPUs.
#pragma once

#include <gdal.h>

#include "band_plan.h"
#include "output_band.h"
#include "smooth_request.h"

// Whether the stages run on threads of their own: with more than two of the
// run's threads. Otherwise they take turns on the calling thread (GDAL's
// threads and the pool's already fill two CPUs in each).
inline bool stages_overlap(const SmoothOptions &options) { return run_threads(options) > 2; }

// The blocks that smooth streams the request's raster in (block_shape() for
// its output's tiles), the band height and block width that tests may force
// (DORVELUNE_GEO_BAND_LINES, DORVELUNE_GEO_BLOCK_COLUMNS) taken.
BlockShape stream_shape(const SmoothingRequest &request);

// The block width that tests may force, from DORVELUNE_GEO_BLOCK_COLUMNS (0
// when unset): for tests only, to cut windows at every column.
int block_columns_from_environment();

// Smooths result lines [first, end) in bands of the request's band height
// and whole lines, and hands each band, in order, to `sink` (on a thread of
// its own when the stages overlap). Progress goes from 0 to 1 as bands are
// handed over; a progress function that returns FALSE cancels the run (a
// GeoError). Bands stop reaching the sink once a cell is refused; the lines
// are still counted, for refuse_by_tally().
SmoothTally smooth_lines(SmoothingRequest &request, int first, int end, const BandSink &sink,
                         GDALProgressFunc progress, void *progress_arg);

// Every line, as smooth_lines() smooths them, in bands and blocks of
// `shape`: the sink takes each block of a band, bands in order and the
// blocks of each left to right; the sums of a band's lines come with its
// last block.
SmoothTally smooth_streamed(SmoothingRequest &request, BlockShape shape, const BandSink &sink,
                            GDALProgressFunc progress, void *progress_arg);
