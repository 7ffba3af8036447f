// The state that the five phases of a run share, and the phases themselves.
//
// A run is one fixed sequence: ouverture (the opening dialogue), lecture
// (loading), parameters and treatment (smoothing), save. The phases take no
// arguments and return nothing; each sets its part of the state below, which
// is all zero or null when the program starts.
#pragma once

#include <cstdio>
#include <string>

extern int nb_lig;     // lines of the input DEM, and of every plane
extern int nb_col;     // columns of the input DEM, and of every plane
extern int itype;      // input DEM cells: 0 is 16 bits, anything else 32 bits
extern int itype2;     // result DEM cells, same coding
extern int maille;     // window size n
extern int mask_code;  // the mask value that protects a cell
extern int min_al;     // statistics of the result plane
extern int max_al;

extern unsigned char **tab;   // mask plane
extern int **itab;            // DEM plane, the unsmoothed input
extern int **itab1;           // result plane
extern unsigned short **jtab;   // 16-bit input staging plane (itype == 0 only)
extern unsigned short **jtab2;  // 16-bit output staging plane (itype2 == 0 only)

extern std::FILE *f1;  // input DEM raster
extern std::FILE *f2;  // mask raster
extern std::FILE *f3;  // result raster, left open until the program ends
extern std::FILE *f1d;
extern std::FILE *f2d;
extern std::FILE *f3d;

// The two result paths, known once the dialogue has created them, so that a
// run that stops afterwards can take back what it made.
extern std::string result_raster_path;
extern std::string result_descr_path;

void ouverture();
void lecture();
void parameters();
void treatment();
void save();

// The five phases in the order of a run, each with the name its timing
// gives it. The program, its in-process fuzz target and the phase
// benchmark all run this order, each with its own program end.
struct Phase {
  const char *name;
  void (*run)();
};
inline constexpr Phase run_order[] = {
    {"opening", ouverture},   {"loading", lecture}, {"parameters", parameters},
    {"smoothing", treatment}, {"saving", save},
};
inline void run_phases() {
  for (const Phase &phase : run_order) phase.run();
}

// The input raster paths, for the messages of loading.
extern std::string dem_raster_path;
extern std::string mask_raster_path;
