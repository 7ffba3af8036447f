// The parameter dialogue and the masked smoothing pass.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "console.h"
#include "cpus.h"
#include "engine.h"
#include "estimator.h"
#include "line_bands.h"
#include "progress.h"
#include "state.h"

void parameters() {
  std::printf("\n\n Thinning : Window size (odd number) ? ");
  read_number_or_keep(maille, "window size");
  std::printf("\n Mask code ? ");
  read_number_or_keep(mask_code, "mask code");
}

namespace {

// A window the estimator cannot serve is refused before any cell is smoothed.
void check_window_size() {
  if (maille > max_window_size)
    refuse("window size %d is too large: the smoothing serves window sizes 2 to %d", maille, max_window_size);
  if (maille + 1 > nb_lig || maille + 1 > nb_col)
    refuse("window size %d needs at least %d lines and %d columns, but the DEM has %d lines and %d columns",
           maille, maille + 1, maille + 1, nb_lig, nb_col);
}

// On every core, as the loading and the saving around it.
void copy_plane() {
  for_line_bands(nb_lig, band_count(nb_lig, 64), [](int, int first, int end) {
    for (int i = first; i < end; ++i) std::memcpy(itab1[i], itab[i], static_cast<std::size_t>(nb_col) * sizeof(int));
  });
}

// The smoothing runs on every core; the progress lines, which depend only on
// the line and column numbers, follow it, formatted on every core as well.
// On a terminal they are shown as the smoothing advances instead. To the
// null device they are not made at all: nobody can ever read them, so no
// byte that anyone sees changes.
void smooth_with_progress() {
  const SmoothingJob job{itab, tab, mask_code, nb_lig, nb_col, maille, itab1};
  if (discards_everything(stdout)) {
    smooth_plane(job);
  } else if (stdout_is_terminal()) {
    std::atomic<long long> cells_done{0};
    EngineOptions options;
    options.cells_done = &cells_done;
    show_progress_while(stdout, nb_lig, nb_col, cells_done, [&] { smooth_plane(job, options); });
  } else {
    smooth_plane(job);
    write_every_progress_line(stdout, nb_lig, nb_col, usable_cpus());
  }
}

}  // namespace

// Every cell of the result is written by the smoothing itself (the DEM value
// where the mask protects the cell), so the plain copy is needed only when
// nothing is smoothed.
void treatment() {
  if (maille < 2) {
    copy_plane();
    return;
  }
  check_window_size();

  std::printf("\n\n Suavizacion de tamano %d \n\n", maille);
  std::printf("\n");
  smooth_with_progress();
}
