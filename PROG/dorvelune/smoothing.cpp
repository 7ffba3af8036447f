// The parameter dialogue and the masked smoothing pass.
#include <atomic>
#include <cstdio>

#include "console.h"
#include "cpus.h"
#include "progress.h"
#include "rules.h"
#include "smoother.h"
#include "state.h"

void parameters() {
  std::printf("\n\n Thinning : Window size (odd number) ? ");
  read_number_or_keep(maille, "window size");
  std::printf("\n Mask code ? ");
  read_number_or_keep(mask_code, "mask code");
}

namespace {

// A window the estimator cannot serve is refused before any cell is smoothed.
void refuse_window(WindowRule rule) {
  if (rule == WindowRule::too_large)
    refuse("window size %d is too large: the smoothing serves window sizes 2 to %d", maille, max_window_size);
  if (rule == WindowRule::too_few_cells)
    refuse("window size %d needs at least %d lines and %d columns, but the DEM has %d lines and %d columns",
           maille, maille + 1, maille + 1, nb_lig, nb_col);
}

// The smoothing runs on every core; the progress lines, which depend only on
// the line and column numbers, follow it, formatted on every core as well.
// On a terminal they are shown as the smoothing advances instead. To the
// null device they are not made at all: nobody can ever read them, so no
// byte that anyone sees changes.
void smooth_with_progress() {
  const Smoother smoother(maille, nb_lig, nb_col);
  const BandJob plane{itab, tab, mask_code, itab1, 0, nb_lig, 0};
  if (discards_everything(stdout)) {
    smoother.smooth(plane);
  } else if (stdout_is_terminal()) {
    std::atomic<long long> cells_done{0};
    ShareOptions options;
    options.cells_done = &cells_done;
    show_progress_while(stdout, nb_lig, nb_col, cells_done, [&] { smoother.smooth(plane, options); });
  } else {
    smoother.smooth(plane);
    write_every_progress_line(stdout, nb_lig, nb_col, usable_cpus());
  }
}

}  // namespace

// Every cell of the result is written by the smoothing itself (the DEM value
// where the mask protects the cell), so the plain copy is needed only when
// nothing is smoothed.
void treatment() {
  const WindowRule rule = window_rule(maille, nb_lig, nb_col);
  if (rule == WindowRule::copy) {
    copy_plane(itab, itab1, nb_lig, nb_col);
    return;
  }
  refuse_window(rule);

  std::printf("\n\n Suavizacion de tamano %d \n\n", maille);
  std::printf("\n");
  smooth_with_progress();
}
