#include "weights.h"

long double Fact(int n) {
  if (n == 0) return 1;
  if (n < 0) return 0;
  long double l = 1;
  for (int i = 2; i <= n; ++i) l = l * i;
  return l;
}

int Comb(int p, int n) {
  const long double whole = Fact(n);
  const long double chosen = Fact(p);
  const long double rest = Fact(n - p);
  // The added half absorbs the rounding of the factorials beyond 25!.
  return static_cast<int>(whole / (chosen * rest) + 0.5L);
}
