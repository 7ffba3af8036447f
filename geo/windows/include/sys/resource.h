// getrlimit for the geo library on Windows, which has no such limits: every
// resource is unlimited.
#pragma once

struct rlimit {
  unsigned long long rlim_cur;
  unsigned long long rlim_max;
};

#define RLIM_INFINITY (~0ULL)
#define RLIMIT_AS 9

inline int getrlimit(int, struct rlimit *limit) {
  limit->rlim_cur = limit->rlim_max = RLIM_INFINITY;
  return 0;
}
