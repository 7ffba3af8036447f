/*
 * Builds every typed allocator and releaser from a few shared templates, so that the element type
 * is the only difference between the variants. A matrix takes one block for its line addresses and
 * then one block per line, while a vector is a single block. All of them come from calloc and go
 * back through std::free, so they must not be given to delete.
 */
#include "MATRICES.h"

#include <algorithm>
#include <cstdlib>

namespace {

// calloc may answer a request for zero bytes with null; a block of at least
// one element keeps "no elements" distinct from "no memory".
template <typename T>
T *zeroed_block(int count) {
  if (count < 0) return nullptr;
  // A count of 0 still asks for one element: fmatrice(0, 3) gives three lines, each a block of one
  // float that nobody should use.
  return static_cast<T *>(std::calloc(static_cast<std::size_t>(std::max(count, 1)), sizeof(T)));
}

template <typename T>
void release_lines(T **rows, int count) {
  for (int line = 0; line < count; ++line) std::free(rows[line]);
  std::free(rows);
}

template <typename T>
T **matrix(int NbCol, int NbLig) {
  // This has to be tested here, because with NbLig at 0 the loop never runs and a negative NbCol
  // would pass unnoticed. A negative NbLig is turned down by zeroed_block.
  if (NbCol < 0) return nullptr;
  T **rows = zeroed_block<T *>(NbLig);
  if (rows == nullptr) return nullptr;
  for (int line = 0; line < NbLig; ++line) {
    rows[line] = zeroed_block<T>(NbCol);
    if (rows[line] == nullptr) {
      release_lines(rows, line);
      return nullptr;
    }
  }
  return rows;
}

template <typename T>
void release_matrix(T **Mat, int NbLig) {
  // Without this test a null matrix with a positive NbLig would be dereferenced in release_lines.
  if (Mat != nullptr) release_lines(Mat, NbLig);
}

}  // namespace

float **fmatrice(int NbCol, int NbLig) { return matrix<float>(NbCol, NbLig); }
void frfmatrice(float **Mat, int NbLig) { release_matrix(Mat, NbLig); }
unsigned char **ucmatrice(int NbCol, int NbLig) { return matrix<unsigned char>(NbCol, NbLig); }
void frucmatrice(unsigned char **Mat, int NbLig) { release_matrix(Mat, NbLig); }
unsigned short **usmatrice(int NbCol, int NbLig) { return matrix<unsigned short>(NbCol, NbLig); }
void frusmatrice(unsigned short **Mat, int NbLig) { release_matrix(Mat, NbLig); }
short **smatrice(int NbCol, int NbLig) { return matrix<short>(NbCol, NbLig); }
void frsmatrice(short **Mat, int NbLig) { release_matrix(Mat, NbLig); }
int **imatrice(int NbCol, int NbLig) { return matrix<int>(NbCol, NbLig); }
void frimatrice(int **Mat, int NbLig) { release_matrix(Mat, NbLig); }
double **dmatrice(int NbCol, int NbLig) { return matrix<double>(NbCol, NbLig); }
void frdmatrice(double **Mat, int NbLig) { release_matrix(Mat, NbLig); }
long double **ldmatrice(int NbCol, int NbLig) { return matrix<long double>(NbCol, NbLig); }
void frldmatrice(long double **Mat, int NbLig) { release_matrix(Mat, NbLig); }

unsigned char *ucvecteur(int NbCol) { return zeroed_block<unsigned char>(NbCol); }
void frucvecteur(unsigned char *Mat) { std::free(Mat); }
unsigned short *usvecteur(int NbCol) { return zeroed_block<unsigned short>(NbCol); }
void frusvecteur(unsigned short *Mat) { std::free(Mat); }
short *svecteur(int NbCol) { return zeroed_block<short>(NbCol); }
void frsvecteur(short *Mat) { std::free(Mat); }
int *ivecteur(int NbCol) { return zeroed_block<int>(NbCol); }
void frivecteur(int *Mat) { std::free(Mat); }
double *dvecteur(int NbCol) { return zeroed_block<double>(NbCol); }
void frdvecteur(double *Mat) { std::free(Mat); }
float *fvecteur(int NbCol) { return zeroed_block<float>(NbCol); }
void frfvecteur(float *Mat) { std::free(Mat); }
