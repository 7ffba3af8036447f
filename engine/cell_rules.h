// What the smoother's passes need to know of a job's cell type, decided by
// the type: the job that carries it, whether a cell can be nodata, how an
// estimate becomes a cell, and whether the vector arithmetic may run.
#pragma once

#include <cmath>

#include "rounding.h"
#include "smoother.h"

template <typename Cell>
struct CellRules;

// 32-bit integer cells. They enter the windows as whole numbers, on which
// the proofs of the vector arithmetic rest: the vector kernels may run.
template <>
struct CellRules<int> {
  using Job = BandJob;
  static constexpr bool vectorised = true;
  // Only a valid plane makes a cell nodata.
  static bool has_validity(const Job &job) { return job.valid != nullptr; }
  static bool valid_at(const Job &job, int held, int column) {
    return job.valid == nullptr || job.valid[held][column] != 0;
  }
  static int estimate(double z, const Job &job) { return integer_estimate(z, job.rounding); }
};

// float32 cells. Their values are not whole numbers, so no proof covers the
// vector arithmetic: a float job is never vectorised, its line sums and
// estimates run in extended precision throughout.
template <>
struct CellRules<float> {
  using Job = FloatBandJob;
  static constexpr bool vectorised = false;
  // NaN and the infinities are nodata, whatever the valid plane says.
  static bool has_validity(const Job &) { return true; }
  static bool valid_at(const Job &job, int held, int column) {
    if (job.valid != nullptr && job.valid[held][column] == 0) return false;
    return std::isfinite(job.dem[held][column]);
  }
  static float estimate(double z, const Job &) { return static_cast<float>(z); }
};
