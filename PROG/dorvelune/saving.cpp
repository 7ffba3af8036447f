// Saving: the statistics of the result plane, then the result raster, one
// block per line, as 16-bit or 32-bit little-endian cells.
#include <algorithm>
#include <bit>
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

char result_stream_buffer[1 << 20];

[[noreturn]] void refuse_write() {
  refuse("cannot write the result raster %s: %s", result_raster_path.c_str(), std::strerror(errno));
}

// One line's extremes folded into low and high and, where `narrowed` is
// given, its cells clamped into 0..65535 there: a plain loop, which the
// compiler vectorises.
void measure_line(const int *line, unsigned short *narrowed, int &low, int &high) {
  for (int j = 0; j < nb_col; ++j) {
    low = std::min(low, line[j]);
    high = std::max(high, line[j]);
  }
  if (narrowed != nullptr)
    for (int j = 0; j < nb_col; ++j) narrowed[j] = narrow_to_16_bits(line[j]);
}

// The true extremes of the plane, on every core; a plane without cells
// keeps the start values one million and minus one million. A 16-bit
// result is narrowed in the same pass, each line while it is in the cache:
// it keeps values in 0..65535, the others are clamped, not wrapped.
void measure_and_narrow() {
  min_al = 1000000;
  max_al = -1000000;
  if (nb_lig <= 0 || nb_col <= 0) return;
  const int shares = share_count(nb_lig, least_lines_a_share);
  std::vector<std::pair<int, int>> extremes(shares, {itab1[0][0], itab1[0][0]});
  default_pool().for_line_shares(nb_lig, shares, [&](int share, int first, int end) {
    auto [low, high] = extremes[share];
    for (int i = first; i < end; ++i) measure_line(itab1[i], itype2 == 0 ? jtab2[i] : nullptr, low, high);
    extremes[share] = {low, high};
  });
  min_al = max_al = itab1[0][0];
  for (const auto &[low, high] : extremes) {
    min_al = std::min(min_al, low);
    max_al = std::max(max_al, high);
  }
}

// The cells that a 16-bit result had to clamp; counted only when the
// extremes show there are some.
long long clamped_cells() {
  if (min_al >= 0 && max_al <= 65535) return 0;
  long long count = 0;
  for (int i = 0; i < nb_lig; ++i) count += count_outside_16_bits(itab1[i], static_cast<std::size_t>(nb_col));
  return count;
}

// A plane without columns has nothing to write (and an empty line has no
// address to write from). On a little-endian machine the lines are written
// as they are held, many in each write; elsewhere one by one through a copy
// put into little-endian order.
template <typename T>
void write_lines(T **plane) {
  const auto count = static_cast<std::size_t>(nb_col);
  if (count == 0) return;
  constexpr bool held_as_written = std::endian::native == std::endian::little || sizeof(T) == 1;
  std::vector<Block> lines;
  std::vector<T> reordered(held_as_written ? 0 : count);
  for (int i = 0; i < nb_lig; ++i) {
    if (held_as_written) {
      lines.push_back({plane[i], count * sizeof(T)});
      continue;
    }
    std::copy(plane[i], plane[i] + count, reordered.begin());
    little_endian_in_place(reordered.data(), count);
    const Block line{reordered.data(), count * sizeof(T)};
    if (!write_blocks(f3, &line, 1)) refuse_write();
  }
  if (!write_blocks(f3, lines.data(), lines.size())) refuse_write();
}

}  // namespace

void save() {
  // Large stream buffer, for the systems where the lines go through the
  // stream: a line is still one block write, but the system is handed a
  // megabyte at a time instead of a few kilobytes. The buffer is the
  // program's own (a C library may ignore the size of one it is asked to
  // allocate) and outlives the stream, which is closed when the program ends.
  std::setvbuf(f3, result_stream_buffer, _IOFBF, sizeof result_stream_buffer);
  std::printf("\n\n Save the file\n");
  std::printf("\n\n Press any key \n");
  pause_for_key();

  measure_and_narrow();
  std::printf("\n max_al = %d min_al = %d ", max_al, min_al);
  const double fidif = static_cast<double>(static_cast<long long>(max_al) - min_al);
  std::printf("\n fidif = %lf ", fidif);
  pause_for_key();

  if (itype2 == 0) {
    const long long clamped = clamped_cells();
    if (clamped > 0)
      warn("%lld cells of the result lie outside 0..65535 and were clamped to fit the 16-bit raster %s", clamped,
           result_raster_path.c_str());
    write_lines(jtab2);
  } else {
    write_lines(itab1);
  }
  std::printf("\n");
}
