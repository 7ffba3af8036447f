// The pool of the process: work over the lines of a plane, cut into shares,
// one thread per share. Every pass of every front end runs on it, the
// smoothing's as well.
#pragma once

#include <algorithm>
#include <functional>

#include "cpus.h"

// As many shares as the process may use CPUs, but none of fewer than
// `least` lines: small planes are not worth a thread per share.
inline int share_count(int lines, int least) { return std::clamp(lines / std::max(1, least), 1, usable_cpus()); }

// Calls work(share) for each share from 0 to shares - 1 at once, each on a
// thread of its own, share 0 on the calling thread; returns when all are
// done. The other threads are kept from one call to the next; a child that
// is forked makes its own on its first call, whatever the parent was doing.
// Passes asked for by several threads take turns; `work` must not start a
// pass of its own. If a share throws, the first exception is rethrown here
// once all the shares are done.
void run_shares(int shares, const std::function<void(int)> &work);

// Share `share` of `shares` of the lines [0, lines), as [first, end): the
// shares differ by one line at most.
struct LineShare {
  int first;
  int end;
};
inline LineShare line_share(int lines, int share, int shares) {
  return {static_cast<int>(static_cast<long long>(lines) * share / shares),
          static_cast<int>(static_cast<long long>(lines) * (share + 1) / shares)};
}

// Calls work(share, first_line, end_line) for each of `shares` shares of
// [0, lines), the first share on the calling thread.
template <typename Work>
void for_line_shares(int lines, int shares, const Work &work) {
  run_shares(shares, [&](int share) {
    const LineShare lines_of_share = line_share(lines, share, shares);
    work(share, lines_of_share.first, lines_of_share.end);
  });
}
