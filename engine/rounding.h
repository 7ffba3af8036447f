// The rounding steps and weight formulas of the smoothing estimator.
//
// Every intermediate is formed in the x87 extended format (64-bit
// significand) and rounded to float or double only where it is stored. The
// literal estimator and the fast engine both call these functions, so the
// two agree by construction, bit for bit.
#pragma once

#include <cfloat>
#include <climits>
#include <cmath>

static_assert(LDBL_MANT_DIG == 64,
              "dorvelune reproduces its results bit for bit only where long double is the "
              "x87 80-bit format (64-bit significand); this platform does not have it");

// A line sum step: sum + a * b, formed in extended precision and rounded to
// float once stored. Rounding first to 64 bits and then to 24 is not the
// same as one rounding to 24 (a float FMA), nor as a double intermediate.
inline float add_to_float(float sum, float a, float b) {
  return static_cast<float>(static_cast<long double>(sum) +
                            static_cast<long double>(a) * static_cast<long double>(b));
}

// An estimate step: sum + a * b, formed in extended precision and rounded to
// double once stored.
inline double add_to_double(double sum, float a, float b) {
  return static_cast<double>(static_cast<long double>(sum) +
                             static_cast<long double>(a) * static_cast<long double>(b));
}

// The relative position of coordinate x in the window [first, last]: 0 at
// its first cell, 1 at its last, rounded to double.
inline double relative_position(double x, int first, int last) {
  return static_cast<double>((static_cast<long double>(x) - first) /
                             static_cast<long double>(last - first));
}

inline double complement(double t) { return static_cast<double>(1.0L - t); }

// The Bernstein weight b(i, n; t) = C(n, i) t^i (1 - t)^(n - i), with t^i and
// (1 - t)^(n - i) from the double power function. A power of exponent 0 is
// never evaluated: that factor is exactly 1, also where its base is 0.
inline float bernstein_weight(int combi, int i, int n, double t, double one_minus_t) {
  const long double c = combi;
  if (i == n) return static_cast<float>(c * static_cast<long double>(std::pow(t, i)));
  if (i == 0) return static_cast<float>(c * static_cast<long double>(std::pow(one_minus_t, n)));
  const double scaled = static_cast<double>(c * static_cast<long double>(std::pow(one_minus_t, n - i)));
  return static_cast<float>(static_cast<long double>(std::pow(t, i)) * static_cast<long double>(scaled));
}

// An estimate enters the result plane truncated toward zero. A window of
// values at the top of the 32-bit range can round up to 2^31 in float; such
// an estimate keeps the largest cell value instead of wrapping to the lowest.
inline int truncate_estimate(double z) {
  if (z >= 2147483647.0) return INT_MAX;
  if (z <= -2147483648.0) return INT_MIN;
  return static_cast<int>(z);
}

// How an estimate becomes an integer cell: truncated toward zero (the
// program's rule), or rounded to the nearest integer, halves away from zero.
enum class Rounding { truncate, nearest };

// The nearest integer, halves away from zero, kept within the 32-bit range.
inline int nearest_estimate(double z) {
  if (z >= 2147483647.0) return INT_MAX;
  if (z <= -2147483648.0) return INT_MIN;
  return static_cast<int>(std::round(z));
}

inline int integer_estimate(double z, Rounding rounding) {
  return rounding == Rounding::nearest ? nearest_estimate(z) : truncate_estimate(z);
}
