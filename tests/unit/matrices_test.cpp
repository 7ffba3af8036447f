#include "MATRICES.h"

#include <gtest/gtest.h>

// The address-space limit that makes an allocation fail is a POSIX one; a
// system without it (Windows) skips the test that needs it.
#if __has_include(<sys/resource.h>)
#include <sys/resource.h>
#define DORVELUNE_HAS_RLIMIT 1
#endif

#include <cstdlib>

namespace {

template <typename T>
struct MatrixOps;

#define MATRIX_OPS(T, alloc, release)                                     \
  template <>                                                             \
  struct MatrixOps<T> {                                                   \
    static T **make(int cols, int lines) { return alloc(cols, lines); }   \
    static void free(T **m, int lines) { release(m, lines); }             \
  };

MATRIX_OPS(float, fmatrice, frfmatrice)
MATRIX_OPS(unsigned char, ucmatrice, frucmatrice)
MATRIX_OPS(unsigned short, usmatrice, frusmatrice)
MATRIX_OPS(short, smatrice, frsmatrice)
MATRIX_OPS(int, imatrice, frimatrice)
MATRIX_OPS(double, dmatrice, frdmatrice)
MATRIX_OPS(long double, ldmatrice, frldmatrice)

template <typename T>
class MatrixTest : public ::testing::Test {};

using ElementTypes = ::testing::Types<float, unsigned char, unsigned short, short, int, double, long double>;
TYPED_TEST_SUITE(MatrixTest, ElementTypes);

// Three columns and two lines: the columns come first.
TYPED_TEST(MatrixTest, ColumnsFirstZeroFilledIndependentLines) {
  using Ops = MatrixOps<TypeParam>;
  TypeParam **m = Ops::make(3, 2);
  ASSERT_NE(m, nullptr);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(m[i][j], TypeParam(0));
  for (int j = 0; j < 3; ++j) m[0][j] = TypeParam(7);
  for (int j = 0; j < 3; ++j) EXPECT_EQ(m[1][j], TypeParam(0));
  Ops::free(m, 2);
}

TYPED_TEST(MatrixTest, NegativeCountsGiveNullAndZeroCountsAMatrixWithoutElements) {
  using Ops = MatrixOps<TypeParam>;
  EXPECT_EQ(Ops::make(-1, 2), nullptr);
  EXPECT_EQ(Ops::make(2, -1), nullptr);
  TypeParam **empty = Ops::make(5, 0);
  EXPECT_NE(empty, nullptr);
  Ops::free(empty, 0);
  TypeParam **narrow = Ops::make(0, 4);
  EXPECT_NE(narrow, nullptr);
  Ops::free(narrow, 4);
}

// A line that cannot be had fails the whole matrix. The child process gets
// an address-space limit that lets the first lines through and not the rest.
// AddressSanitizer reserves far more address space than such a limit allows.
#if defined(__SANITIZE_ADDRESS__)
#define DORVELUNE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DORVELUNE_ASAN 1
#endif
#endif

#if !defined(DORVELUNE_ASAN) && defined(DORVELUNE_HAS_RLIMIT)
TYPED_TEST(MatrixTest, LineThatCannotBeHadGivesNull) {
  using Ops = MatrixOps<TypeParam>;
  const int columns = (64 << 20) / static_cast<int>(sizeof(TypeParam));
  EXPECT_EXIT(
      {
        struct rlimit limit;
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = 512u << 20;
        setrlimit(RLIMIT_AS, &limit);
        TypeParam **m = Ops::make(columns, 64);
        std::exit(m == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

TEST(Matrices, ShapesOfTheEstimatorsWorkMatrices) {
  float **column = fmatrice(1, 5);
  float **line = fmatrice(5, 1);
  ASSERT_NE(column, nullptr);
  ASSERT_NE(line, nullptr);
  for (int i = 0; i < 5; ++i) column[i][0] = float(i);
  for (int j = 0; j < 5; ++j) line[0][j] = float(j);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(column[i][0], float(i));
  frfmatrice(column, 5);
  frfmatrice(line, 1);
}

TEST(Vectors, EveryTypeZeroFilled) {
  unsigned char *uc = ucvecteur(4);
  unsigned short *us = usvecteur(4);
  short *s = svecteur(4);
  int *i = ivecteur(4);
  double *d = dvecteur(4);
  float *f = fvecteur(4);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(uc[k], 0);
    EXPECT_EQ(us[k], 0);
    EXPECT_EQ(s[k], 0);
    EXPECT_EQ(i[k], 0);
    EXPECT_EQ(d[k], 0.0);
    EXPECT_EQ(f[k], 0.0f);
  }
  EXPECT_EQ(ivecteur(-1), nullptr);
  frucvecteur(uc);
  frusvecteur(us);
  frsvecteur(s);
  frivecteur(i);
  frdvecteur(d);
  frfvecteur(f);
}

}  // namespace
