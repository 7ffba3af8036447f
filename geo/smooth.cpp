/*
 * Smooths a whole DEM in one process: where the output's cell type hangs on the result's extremes,
 * a first pass over every line settles it before the output is created, and the next pass writes.
 */
#include "smooth.h"

SmoothReport smooth_dem(const SmoothOptions &options, GDALProgressFunc progress, void *progress_arg) {
  SmoothingRequest r = prepare_smoothing(options);
  tune_gdal(r);
  double share = 0;  // of the progress taken by a first pass
  if (r.needs_extremes) {
    share = 0.5;
    void *scaled = GDALCreateScaledProgress(0, share, progress, progress_arg);
    SmoothTally first;
    try {
      first = smooth_lines(r, 0, r.lines, [](const OutputBand &) {}, progress ? GDALScaledProgress : nullptr, scaled);
    } catch (...) {
      GDALDestroyScaledProgress(scaled);
      throw;
    }
    GDALDestroyScaledProgress(scaled);
    refuse(r, first);
    settle_output_type(r, first);
  }

  SmoothOutput output(r);
  // After a first pass this one reports 0.5 to 1, otherwise 0 to 1.
  void *scaled = GDALCreateScaledProgress(share, 1, progress, progress_arg);
  SmoothTally tally;
  try {
    tally = smooth_lines(
        r, 0, r.lines, [&output](const OutputBand &band) { output.write(band); }, progress ? GDALScaledProgress : nullptr,
        scaled);
  } catch (...) {
    GDALDestroyScaledProgress(scaled);
    throw;
  }
  GDALDestroyScaledProgress(scaled);
  // Must precede commit: a refusal thrown here leaves the output uncommitted, so its temporary
  // file is removed.
  refuse(r, tally);
  output.commit();
  return smooth_report(r, tally);
}
