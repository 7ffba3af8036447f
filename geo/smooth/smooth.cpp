#include "smooth.h"

namespace {

// Every line smoothed and handed to `sink`, the progress going from `from`
// to `to`.
SmoothTally smooth_all(SmoothingRequest &r, const BandSink &sink, double from, double to, GDALProgressFunc progress,
                       void *progress_arg) {
  void *scaled = GDALCreateScaledProgress(from, to, progress, progress_arg);
  SmoothTally tally;
  try {
    tally = smooth_streamed(r, {r.block_lines, r.block_columns}, sink, progress ? GDALScaledProgress : nullptr,
                            scaled);
  } catch (...) {
    GDALDestroyScaledProgress(scaled);
    throw;
  }
  GDALDestroyScaledProgress(scaled);
  return tally;
}

}  // namespace

SmoothReport smooth_dem(const SmoothOptions &options, GDALProgressFunc progress, void *progress_arg) {
  SmoothingRequest r = prepare_smoothing(options);
  const BlockShape shape = stream_shape(r);
  r.block_lines = shape.lines;
  r.block_columns = shape.columns;
  tune_gdal(r);
  double share = 0;  // of the progress taken by a first pass
  if (r.needs_extremes) {
    share = 0.5;
    const SmoothTally first = smooth_all(r, [](const OutputBand &) {}, 0, share, progress, progress_arg);
    refuse_by_tally(r, first);
    settle_output_type(r, first);
  }

  // A COG copied by GDAL, with its overviews, takes about a third of the run.
  SmoothOutput output(r);
  const double copied = output.copies() ? 1 - (1 - share) / 3 : 1;
  const SmoothTally tally = smooth_all(
      r, [&output](const OutputBand &band) { output.write(band); }, share, copied, progress, progress_arg);
  refuse_by_tally(r, tally);
  output.set_change(change_in_elevations(r, tally.change));
  void *scaled = GDALCreateScaledProgress(copied, 1, progress, progress_arg);
  try {
    output.commit(progress ? GDALScaledProgress : nullptr, scaled);
  } catch (...) {
    GDALDestroyScaledProgress(scaled);
    throw;
  }
  GDALDestroyScaledProgress(scaled);
  return smooth_report(r, tally);
}
