// What the bit-for-bit results ask of the platform they run on: checked
// wherever the unit tests run, natively on Linux and under Wine on Windows.
#include <gtest/gtest.h>

#include <cfloat>
#include <thread>

#include "estimator.h"
#include "rounding.h"

namespace {

// One unit in the 64th bit survives an addition to 1 only when long double
// arithmetic carries its full 64-bit significand at run time. The format
// alone (LDBL_MANT_DIG) does not settle it: the x87 unit can be set to round
// every result to 53 bits, as Windows starts its threads.
bool sums_carry_64_bits() {
  volatile long double one = 1.0L;
  volatile long double last_bit = LDBL_EPSILON;
  volatile long double sum = one + last_bit;
  return sum != one;
}

TEST(Platform, LongDoubleSumsCarry64BitsInEveryThread) {
  EXPECT_TRUE(sums_carry_64_bits()) << "in the main thread";
  bool in_thread = false;
  std::thread([&in_thread] { in_thread = sums_carry_64_bits(); }).join();
  EXPECT_TRUE(in_thread) << "in a new thread";
}

// base^exponent by repeated multiplication in long double, rounded once to
// double: a small fraction of a double's last place from the exact power.
double near_exact_power(double base, int exponent) {
  long double power = 1;
  for (int k = 0; k < exponent; ++k) power *= base;
  return static_cast<double>(power);
}

// The weight of rounding.h, step for step, with near-exact powers in place
// of the C library's pow.
float weight_with_near_exact_powers(int combi, int i, int n, double t, double one_minus_t) {
  const long double c = combi;
  if (i == n) return static_cast<float>(c * static_cast<long double>(near_exact_power(t, i)));
  if (i == 0) return static_cast<float>(c * static_cast<long double>(near_exact_power(one_minus_t, n)));
  const double scaled = static_cast<double>(c * static_cast<long double>(near_exact_power(one_minus_t, n - i)));
  return static_cast<float>(static_cast<long double>(near_exact_power(t, i)) * static_cast<long double>(scaled));
}

// C libraries differ in the last bits of pow (MinGW's is several units in
// the last place away from glibc's on these very arguments), but a weight is
// rounded to float. Every weight the estimator can use, every window size at
// every relative position k / n, must come out the same as with near-exact
// powers, so that no platform's pow shows in the results.
TEST(BernsteinWeights, NoWeightShowsTheLastBitsOfPow) {
  for (int n = 1; n <= max_window_size; ++n)
    for (int k = 0; k <= n; ++k) {
      const double t = relative_position(k, 0, n);
      const double one_minus_t = complement(t);
      for (int i = 0; i <= n; ++i)
        ASSERT_EQ(bernstein_weight(Comb(i, n), i, n, t, one_minus_t),
                  weight_with_near_exact_powers(Comb(i, n), i, n, t, one_minus_t))
            << "b(" << i << ", " << n << "; " << k << "/" << n << ")";
    }
}

}  // namespace
