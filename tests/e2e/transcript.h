// The console texts of a run, character for character, to compose the
// exact standard output that a run must print.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace transcript {

// Pieces of the frame begin with a newline and do not end with one, so the banner stops right
// after the last asterisk. The prompt printed next supplies its own line breaks.
inline std::string banner() {
  const std::string border = "\n\t**************************************************************";
  const std::string blank = "\n\t*                                                            *";
  return "\n" + border + blank + "\n\t*                           DORVELUNE                        *" + blank + blank +
         blank + blank + "\n\t*                                            TALVORESKINE    *" +
         "\n\t*                                          (November 2012)   *" + blank + blank + border;
}

inline const std::string directory = "\n\n Name of the directory (in C:images) : ";
inline const std::string dem = "\n\n Name of DEM File (without any extension _m2.raw or _m4.raw) ? ";
inline const std::string type = "\n type of DEM :\n\t0 ====> 16 bits\n\t1 ====> 32 bits\n\t";
inline const std::string mask = "\n\n Name of river mask (without extension .raw) ? ";
inline const std::string result = "\n\n Name of the resulting DEM (without any extension) ? ";
inline const std::string size_differs = "\n The images don't have the same size ";
inline const std::string window = "\n\n Thinning : Window size (odd number) ? ";
inline const std::string mask_code = "\n Mask code ? ";

inline std::string unknown(const std::string &path) { return "\n File " + path + " unknown\n"; }

// The three questions follow each other without the answers between them, because standard input
// is no terminal and nothing echoes what is typed.
inline std::string dem_descr_asked(const std::string &path) {
  return "\n No file " + path + " \n\n" + "\n\tNumber of lines   ? " + "\n\tNumber of columns ? " + "\n\tPixel size  ? ";
}

// Not the same text as for the DEM: "File" has a capital, the second question says "Number de
// columns" and the third has three spaces before its question mark. The comparison is character
// for character, so the two functions cannot be merged.
inline std::string mask_descr_asked(const std::string &path) {
  return "\n No File " + path + " \n\n" + "\n\tNumber of lines   ? " + "\n\tNumber de columns ? " + "\n\tPixel size   ? ";
}

inline std::string size_report(int lines, int columns) {
  return "\n\n    THE IMAGE HAS :  \n\n            " + std::to_string(lines) + " LINES\n\n          AND " +
         std::to_string(columns) + " COLUMNS\n";
}

// The paths go with the labels by position: three images, then their three descriptive files. The
// loop reads six entries without checking, so a shorter vector is out of bounds.
inline std::string listing(const std::vector<std::string> &paths) {
  const char *labels[] = {"nomim1", "nomim2", "nomim3", "nomdesc1", "nomdesc2", "nomdesc3"};
  std::string text = "\n IMAGES AND DESCRIPTIVE FILES \n\n";
  for (int k = 0; k < 6; ++k) text += std::string("\n ") + labels[k] + " " + paths[k] + " ";
  return text + "\n\n\n Press any key \n\n";
}

// A window below 2 prints nothing at all. Otherwise the heading is followed by one progress text
// per cell, line by line and counted from 1, so 2 lines of 3 columns give six texts from "linea 1
// columna 1" to "linea 2 columna 3".
inline std::string smoothing(int n, int lines, int columns) {
  if (n < 2) return "";
  std::string text = "\n\n Suavizacion de tamano " + std::to_string(n) + " \n\n\n";
  for (int i = 1; i <= lines; ++i)
    for (int j = 1; j <= columns; ++j)
      text += "\tlinea " + std::to_string(i) + "     columna " + std::to_string(j) + "         \r     ";
  return text;
}

// The difference is taken in long long because two ints far apart, such as 2147483647 and -1,
// would overflow an int. It prints with six decimals: 300 and 100 give "fidif = 200.000000". The
// widest possible value, 4294967295.000000, fits the buffer easily.
inline std::string statistics(int max, int min) {
  char fidif[64];
  std::snprintf(fidif, sizeof fidif, "%lf", static_cast<double>(static_cast<long long>(max) - min));
  return "\n\n Save the file\n\n\n Press any key \n\n max_al = " + std::to_string(max) +
         " min_al = " + std::to_string(min) + " \n fidif = " + fidif + " \n";
}

}  // namespace transcript
