// The factorials and binomial coefficients of the Bernstein weights, as the
// literal estimator and the engine's weight block both compute them.
#pragma once

long double Fact(int n);
int Comb(int p, int n);
