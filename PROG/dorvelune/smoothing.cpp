// The parameter dialogue and the masked smoothing pass.
#include <cstdio>

#include "console.h"
#include "estimator.h"
#include "rounding.h"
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

}  // namespace

void treatment() {
  for (int i = 0; i < nb_lig; ++i)
    for (int j = 0; j < nb_col; ++j) itab1[i][j] = itab[i][j];
  if (maille < 2) return;
  check_window_size();

  std::printf("\n\n Suavizacion de tamano %d \n\n", maille);
  std::printf("\n");
  for (int i = 0; i < nb_lig; ++i)
    for (int j = 0; j < nb_col; ++j) {
      std::printf("\tlinea %d     columna %d         \r     ", i + 1, j + 1);
      if (tab[i][j] != mask_code) itab1[i][j] = truncate_estimate(InterpolePointSpline(j, i, maille));
    }
}
