// Result lines smoothed band by band: each band read, smoothed by the
// program's engine and converted, then handed in order to a sink, the three
// stages overlapping on threads of their own when the run has more than two
// CPUs.
#pragma once

#include <gdal.h>

#include "output_band.h"
#include "smooth_request.h"

// Whether the stages run on threads of their own: with more than two of the
// run's threads. Otherwise they take turns on the calling thread (GDAL's
// threads and the pool's already fill two CPUs in each).
inline bool stages_overlap(const SmoothOptions &options) { return run_threads(options) > 2; }

// Smooths result lines [first, end) and hands each band, in order, to
// `sink` (on a thread of its own when the stages overlap). Progress goes
// from 0 to 1 as bands are handed over; a progress function that returns FALSE cancels the run (a
// GeoError). Bands stop reaching the sink once a cell is refused; the lines
// are still counted, for refuse_by_tally().
SmoothTally smooth_lines(SmoothingRequest &request, int first, int end, const BandSink &sink,
                         GDALProgressFunc progress, void *progress_arg);
