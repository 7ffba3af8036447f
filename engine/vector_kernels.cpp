#include "vector_kernels.h"

// The kernels use 256-bit vectors, compiled for AVX2 and FMA function by
// function and called only after the processor has said it has them. On
// Windows they are left out: GCC there cannot align the stack for spilled
// 256-bit registers, and the engine runs in extended precision instead.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && !defined(_WIN32)
#define DORVELUNE_VECTOR_KERNELS 1
#endif

#ifdef DORVELUNE_VECTOR_KERNELS

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#define VECTOR_CODE __attribute__((target("avx2,fma")))

bool vector_kernels_available() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

VECTOR_CODE ValueRange widen_to_float(const int *cells, int count, float *out) {
  __m256 low = _mm256_set1_ps(static_cast<float>(cells[0]));
  __m256 high = low;
  int c = 0;
  for (; c + 8 <= count; c += 8) {
    // The conversion rounds to nearest, as the estimator's copy does.
    const __m256 b = _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(cells + c)));
    _mm256_storeu_ps(out + c, b);
    low = _mm256_min_ps(low, b);
    high = _mm256_max_ps(high, b);
  }
  alignas(32) float lows[8];
  alignas(32) float highs[8];
  _mm256_store_ps(lows, low);
  _mm256_store_ps(highs, high);
  ValueRange range{lows[0], highs[0]};
  for (int lane = 1; lane < 8; ++lane) {
    range.low = std::min(range.low, lows[lane]);
    range.high = std::max(range.high, highs[lane]);
  }
  for (; c < count; ++c) {
    out[c] = static_cast<float>(cells[c]);
    range.low = std::min(range.low, out[c]);
    range.high = std::max(range.high, out[c]);
  }
  return range;
}

VECTOR_CODE void float_to_double(const float *in, int count, double *out) {
  int c = 0;
  for (; c + 4 <= count; c += 4) _mm256_storeu_pd(out + c, _mm256_cvtps_pd(_mm_loadu_ps(in + c)));
  for (; c < count; ++c) out[c] = in[c];
}

namespace {

VECTOR_CODE inline void store_as_doubles(double *out, __m256 m) {
  _mm256_storeu_pd(out, _mm256_cvtps_pd(_mm256_castps256_ps128(m)));
  _mm256_storeu_pd(out + 4, _mm256_cvtps_pd(_mm256_extractf128_ps(m, 1)));
}

}  // namespace

// One rounding to float a step: M = fma(b, v, M) = round_f(M + b * v). The
// engine calls this only where it has proved the estimator's extended sum
// exact, so that the estimator's two roundings reduce to this one.
VECTOR_CODE int sums_single_rounding(const float *b, const float *w, int n, int count, double *out) {
  int c = 0;
  for (; c + 32 <= count; c += 32) {
    __m256 m0 = _mm256_setzero_ps(), m1 = m0, m2 = m0, m3 = m0;
    for (int jj = 0; jj <= n; ++jj) {
      const __m256 v = _mm256_broadcast_ss(w + jj);
      const float *p = b + c + jj;
      m0 = _mm256_fmadd_ps(_mm256_loadu_ps(p), v, m0);
      m1 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 8), v, m1);
      m2 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 16), v, m2);
      m3 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 24), v, m3);
    }
    store_as_doubles(out + c, m0);
    store_as_doubles(out + c + 8, m1);
    store_as_doubles(out + c + 16, m2);
    store_as_doubles(out + c + 24, m3);
  }
  for (; c + 8 <= count; c += 8) {
    __m256 m = _mm256_setzero_ps();
    for (int jj = 0; jj <= n; ++jj) m = _mm256_fmadd_ps(_mm256_loadu_ps(b + c + jj), _mm256_broadcast_ss(w + jj), m);
    store_as_doubles(out + c, m);
  }
  return c;
}

namespace {

// A step of the checked line sum, four columns at once. The product of two
// floats is exact in double, so s = round_d(x) for the exact x = M + b * v.
//
// Why a step that is not flagged gives the estimator's M = round_f(round_64(x)):
// float midpoints (halfway between neighbouring floats) are doubles and
// 64-bit values, and rounding is monotonic, so round_f(round_d(x)) can
// differ from round_f(x) only when s itself is a midpoint and x is not, and
// likewise for round_64. When round_64(x) is a midpoint m other than x, x is
// within half a 64-bit unit of m, far less than half a double unit, so s is
// m as well. Hence: s not a midpoint => both equal round_f(x). A double s in
// the normal float range is a midpoint exactly when the 29 bits below float
// precision are 1 followed by zeros. Below the normal float range nothing is
// rounded at all: every x is a whole multiple of 2^-149 (b is a whole number,
// v and M are floats), so an x under 2^-126 is a float itself.
struct CheckedStep {
  __m256d m;
  __m256i flags;
};

VECTOR_CODE inline void checked_step(CheckedStep &state, __m256d b, __m256d v) {
  const __m256i below_float = _mm256_set1_epi64x(0x1FFFFFFF);
  const __m256i midpoint = _mm256_set1_epi64x(0x10000000);
  const __m256d s = _mm256_add_pd(state.m, _mm256_mul_pd(b, v));
  const __m256i low = _mm256_and_si256(_mm256_castpd_si256(s), below_float);
  state.flags = _mm256_or_si256(state.flags, _mm256_cmpeq_epi64(low, midpoint));
  state.m = _mm256_cvtps_pd(_mm256_cvtpd_ps(s));
}

VECTOR_CODE inline void finish_checked(const CheckedStep &state, int c, double *out, int *redo, int &redo_count) {
  _mm256_storeu_pd(out + c, state.m);
  const int flagged = _mm256_movemask_pd(_mm256_castsi256_pd(state.flags));
  for (int lane = 0; lane < 4; ++lane)
    if (flagged & (1 << lane)) redo[redo_count++] = c + lane;
}

}  // namespace

VECTOR_CODE CheckedRun sums_checked(const double *b, const double *w, int n, int count, double *out, int *redo) {
  CheckedRun run{0, 0};
  int &c = run.done;
  for (; c + 16 <= count; c += 16) {
    CheckedStep s0{_mm256_setzero_pd(), _mm256_setzero_si256()}, s1 = s0, s2 = s0, s3 = s0;
    for (int jj = 0; jj <= n; ++jj) {
      const __m256d v = _mm256_broadcast_sd(w + jj);
      const double *p = b + c + jj;
      checked_step(s0, _mm256_loadu_pd(p), v);
      checked_step(s1, _mm256_loadu_pd(p + 4), v);
      checked_step(s2, _mm256_loadu_pd(p + 8), v);
      checked_step(s3, _mm256_loadu_pd(p + 12), v);
    }
    finish_checked(s0, c, out, redo, run.redo_count);
    finish_checked(s1, c + 4, out, redo, run.redo_count);
    finish_checked(s2, c + 8, out, redo, run.redo_count);
    finish_checked(s3, c + 12, out, redo, run.redo_count);
  }
  for (; c + 4 <= count; c += 4) {
    CheckedStep s{_mm256_setzero_pd(), _mm256_setzero_si256()};
    for (int jj = 0; jj <= n; ++jj) checked_step(s, _mm256_loadu_pd(b + c + jj), _mm256_broadcast_sd(w + jj));
    finish_checked(s, c, out, redo, run.redo_count);
  }
  return run;
}

namespace {

// Four estimates: truncated (toward zero; from 2^31 - 1 up the largest cell
// value, as truncate_estimate does), or the DEM value of a protected cell.
// A checked estimate z is within epsilon of the estimator's. Truncation
// changes only at the nonzero integers (all of (-1, 1) gives 0), so when one
// lies in [z - epsilon, z + epsilon] the truncation might differ and the
// unprotected cell is listed for an exact redo. Rounded to nearest, the
// stored value changes only at the half integers, which are checked alike.
VECTOR_CODE inline void finish_estimates(const EstimateRun &run, __m256d z, int c, int *redo, int &redo_count) {
  const bool nearest = run.rounding == Rounding::nearest;
  __m256d whole = _mm256_round_pd(z, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  if (nearest) {
    // The fraction z - whole is exact; a half or more moves away from zero.
    const __m256d fraction = _mm256_sub_pd(z, whole);
    const __m256d up = _mm256_and_pd(_mm256_cmp_pd(fraction, _mm256_set1_pd(0.5), _CMP_GE_OQ), _mm256_set1_pd(1.0));
    const __m256d down =
        _mm256_and_pd(_mm256_cmp_pd(fraction, _mm256_set1_pd(-0.5), _CMP_LE_OQ), _mm256_set1_pd(1.0));
    whole = _mm256_sub_pd(_mm256_add_pd(whole, up), down);
  }
  const __m128i truncated = _mm256_cvttpd_epi32(_mm256_min_pd(whole, _mm256_set1_pd(2147483647.0)));
  std::int32_t protection_bytes;
  std::memcpy(&protection_bytes, run.protection + c, sizeof protection_bytes);
  const __m128i code = _mm_set1_epi32(run.protection_code);
  const __m128i kept = _mm_cmpeq_epi32(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(protection_bytes)), code);
  const __m128i dem = _mm_loadu_si128(reinterpret_cast<const __m128i *>(run.dem + c));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(run.result + c), _mm_blendv_epi8(truncated, dem, kept));
  if (!run.checked) return;
  const __m256d epsilon = _mm256_set1_pd(run.epsilon);
  const __m256d low = _mm256_sub_pd(z, epsilon);
  const __m256d high = _mm256_add_pd(z, epsilon);
  __m256d next;
  if (nearest) {
    // The first half integer from z - epsilon on.
    const __m256d half = _mm256_set1_pd(0.5);
    next = _mm256_add_pd(_mm256_round_pd(_mm256_sub_pd(low, half), _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC), half);
  } else {
    // The first integer from z - epsilon on, or 1 when that is 0.
    next = _mm256_round_pd(low, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC);
    next = _mm256_blendv_pd(next, _mm256_set1_pd(1.0), _mm256_cmp_pd(next, _mm256_setzero_pd(), _CMP_EQ_OQ));
  }
  const __m256d near_integer = _mm256_cmp_pd(next, high, _CMP_LE_OQ);
  const int flagged = _mm256_movemask_pd(near_integer) & ~_mm_movemask_ps(_mm_castsi128_ps(kept));
  for (int lane = 0; lane < 4; ++lane)
    if (flagged & (1 << lane)) redo[redo_count++] = c + lane;
}

}  // namespace

// z = fma(u, M, z) = round_d(z + u * M) a step, in the estimator's order.
VECTOR_CODE CheckedRun estimates(const EstimateRun &run, int count, int *redo) {
  CheckedRun done{0, 0};
  int &c = done.done;
  for (; c + 16 <= count; c += 16) {
    __m256d z0 = _mm256_setzero_pd(), z1 = z0, z2 = z0, z3 = z0;
    for (int ii = 0; ii <= run.n; ++ii) {
      const __m256d u = _mm256_broadcast_sd(run.u + ii);
      const double *m = run.rows[ii] + c;
      z0 = _mm256_fmadd_pd(u, _mm256_loadu_pd(m), z0);
      z1 = _mm256_fmadd_pd(u, _mm256_loadu_pd(m + 4), z1);
      z2 = _mm256_fmadd_pd(u, _mm256_loadu_pd(m + 8), z2);
      z3 = _mm256_fmadd_pd(u, _mm256_loadu_pd(m + 12), z3);
    }
    finish_estimates(run, z0, c, redo, done.redo_count);
    finish_estimates(run, z1, c + 4, redo, done.redo_count);
    finish_estimates(run, z2, c + 8, redo, done.redo_count);
    finish_estimates(run, z3, c + 12, redo, done.redo_count);
  }
  for (; c + 4 <= count; c += 4) {
    __m256d z = _mm256_setzero_pd();
    for (int ii = 0; ii <= run.n; ++ii)
      z = _mm256_fmadd_pd(_mm256_broadcast_sd(run.u + ii), _mm256_loadu_pd(run.rows[ii] + c), z);
    finish_estimates(run, z, c, redo, done.redo_count);
  }
  return done;
}

#else

// Without the vector kernels the engine never calls these.
bool vector_kernels_available() { return false; }
ValueRange widen_to_float(const int *, int, float *) { return {0, 0}; }
void float_to_double(const float *, int, double *) {}
int sums_single_rounding(const float *, const float *, int, int, double *) { return 0; }
CheckedRun sums_checked(const double *, const double *, int, int, double *, int *) { return {0, 0}; }
CheckedRun estimates(const EstimateRun &, int, int *) { return {0, 0}; }

#endif
