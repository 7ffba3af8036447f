/*
 * Visits the chosen lines cell by cell, passing the column as x and the line as y.
 */
#include "literal_pass.h"

#include "estimator.h"
#include "rounding.h"
#include "state.h"

void literal_pass(int n, int **result, int first_line, int end_line, int line_step) {
  // Any negative end_line means nb_lig.
  const int end = end_line < 0 ? nb_lig : end_line;
  for (int i = first_line; i < end; i += line_step)
    for (int j = 0; j < nb_col; ++j)
      result[i][j] = tab[i][j] == mask_code ? itab[i][j] : truncate_estimate(InterpolePointSpline(j, i, n));
}
