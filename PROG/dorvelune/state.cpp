/*
 * Defines the storage through which the phases hand each other sizes, planes, streams and paths.
 */
#include "state.h"

int nb_lig = 0;
int nb_col = 0;
int itype = 0;
int itype2 = 0;
int maille = 0;
int mask_code = 0;
int min_al = 0;
int max_al = 0;

unsigned char **tab = nullptr;
int **itab = nullptr;
int **itab1 = nullptr;
unsigned short **jtab = nullptr;
// Needs nb_lig rows before save when itype2 is 0; otherwise save never touches it.
unsigned short **jtab2 = nullptr;

std::FILE *f1 = nullptr;
std::FILE *f2 = nullptr;
std::FILE *f3 = nullptr;
std::FILE *f1d = nullptr;
std::FILE *f2d = nullptr;
std::FILE *f3d = nullptr;

std::string result_raster_path;
std::string result_descr_path;

std::string dem_raster_path;
std::string mask_raster_path;
