// Loading: the mask and the DEM, one block per line, little-endian cells;
// a 16-bit DEM is widened without sign extension.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "block_io.h"
#include "console.h"
#include "fileset.h"
#include "pool.h"
#include "rules.h"
#include "schedule.h"
#include "state.h"

namespace {

// Where a share of lines stopped: its first line that could not be read.
struct Failure {
  int line = -1;
  int error = 0;
};

// Reads line `first` to `end` of the raster, each line one block read at its
// own offset into its own line; calls done(i) after each line i is read.
template <typename T, typename Done>
Failure read_share(std::FILE *stream, T **plane, int first, int end, const Done &done) {
  const std::size_t line_bytes = static_cast<std::size_t>(nb_col) * sizeof(T);
  for (int i = first; i < end; ++i) {
    if (!read_at(stream, plane[i], line_bytes, static_cast<long long>(i) * static_cast<long long>(line_bytes)))
      return {i, errno};
    little_endian_in_place(plane[i], static_cast<std::size_t>(nb_col));
    done(i);
  }
  return {};
}

// The lines are read on every core, a share of lines a thread; a line that
// cannot be read is refused, the first such line of the raster named.
template <typename T, typename Done>
void read_lines(std::FILE *stream, T **plane, const std::string &path, const Done &done) {
  if (nb_col == 0) return;
  const int shares = share_count(nb_lig, least_lines_a_share);
  std::vector<Failure> failures(static_cast<std::size_t>(shares));
  default_pool().for_line_shares(nb_lig, shares, [&](int share, int first, int end) {
    failures[static_cast<std::size_t>(share)] = read_share(stream, plane, first, end, done);
  });
  for (const Failure &failure : failures)
    if (failure.line >= 0)
      refuse("cannot read line %d of %s: %s", failure.line + 1, path.c_str(),
             failure.error != 0 ? std::strerror(failure.error) : "the file ended");
}

void nothing_more(int) {}

// Line by line as each is read.
void widen_loaded_line(int i) { widen_line(jtab[i], static_cast<std::size_t>(nb_col), itab[i]); }

}  // namespace

void lecture() {
  read_lines(f2, tab, mask_raster_path, nothing_more);
  std::fclose(f2);
  f2 = nullptr;
  if (itype == 0)
    read_lines(f1, jtab, dem_raster_path, widen_loaded_line);
  else
    read_lines(f1, itab, dem_raster_path, nothing_more);
  std::fclose(f1);
  f1 = nullptr;
}
