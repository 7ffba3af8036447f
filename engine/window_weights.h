// The weights of one window size, as the estimator stores them, and what the
// proofs of the vector arithmetic need to know of them: computed once per
// run, so no loop of the engine calls pow, Comb or Fact.
#pragma once

#include <vector>

#include "vector_kernels.h"

// Room for the roundings of up to 34 partial sums, generous.
constexpr double room = 1 + 0x1p-12;
// A checked estimate within bound x epsilon_scale of an integer is redone in
// extended precision (window_weights.cpp says why that distance suffices).
constexpr double epsilon_scale = 0x1p-45;

// What the proof of one rounding a step needs to know of step j of a line
// sum at one position.
struct StepBounds {
  bool adds_nothing;  // w_j is zero
  bool first_term;    // every earlier weight is zero: M is still zero
  int finest;         // G(w_j)
  int finest_before;  // the largest G of the earlier weights
  double weight;      // w_j
  double sum_so_far;  // an upper bound of w_0 + ... + w_j, with room for the roundings
  double sum_before;  // a lower bound of w_0 + ... + w_(j-1), likewise
};

// The parameter block of one window size, computed once per run with the
// estimator's own formulas: for each relative position k / n of a cell in its
// window (k = 0 .. n), the n + 1 weights as the estimator stores them, and
// what the proofs need to know about them.
struct WindowWeights {
  explicit WindowWeights(int n);
  const float *of(int k) const { return &weight[static_cast<std::size_t>(k) * (n + 1)]; }
  const double *of_double(int k) const { return &weight_double[static_cast<std::size_t>(k) * (n + 1)]; }
  bool single_rounding_exact(int k, ValueRange cells) const;

  int n;
  std::vector<float> weight;
  std::vector<double> weight_double;
  std::vector<StepBounds> steps;  // as weight
  std::vector<int> finest;        // every weight of position k is a whole multiple of 2^-finest[k]
  std::vector<double> sum;        // the sum of the weights of position k, with room
  int finest_any = 0;             // the largest of finest
  double largest_sum = 0;         // the largest of sum
};
