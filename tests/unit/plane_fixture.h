// A DEM, mask and result plane held in the shared state for a test.
#pragma once

#include <functional>

#include "MATRICES.h"
#include "state.h"

struct Planes {
  Planes(int lines, int columns, const std::function<int(int, int)> &value = [](int, int) { return 0; }) {
    nb_lig = lines;
    nb_col = columns;
    itab = imatrice(columns, lines);
    itab1 = imatrice(columns, lines);
    tab = ucmatrice(columns, lines);
    for (int i = 0; i < lines; ++i)
      for (int j = 0; j < columns; ++j) itab[i][j] = value(i, j);
  }
  ~Planes() {
    frimatrice(itab, nb_lig);
    frimatrice(itab1, nb_lig);
    frucmatrice(tab, nb_lig);
    itab = itab1 = nullptr;
    tab = nullptr;
    nb_lig = nb_col = 0;
  }
  Planes(const Planes &) = delete;
  Planes &operator=(const Planes &) = delete;
};
