// Saving: the statistics of the result plane, then the result raster, one
// block per line, as 16-bit or 32-bit little-endian cells.
#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

#include "console.h"
#include "fileset.h"
#include "line_bands.h"
#include "state.h"

namespace {

char result_stream_buffer[1 << 20];

// The true extremes of the plane, on every core; a plane without cells
// keeps the start values one million and minus one million.
void measure() {
  min_al = 1000000;
  max_al = -1000000;
  if (nb_lig <= 0 || nb_col <= 0) return;
  const int bands = band_count(nb_lig, 64);
  std::vector<std::pair<int, int>> extremes(bands, {itab1[0][0], itab1[0][0]});
  for_line_bands(nb_lig, bands, [&](int band, int first, int end) {
    auto [low, high] = extremes[band];
    for (int i = first; i < end; ++i)
      for (int j = 0; j < nb_col; ++j) {  // a plain loop, which the compiler vectorises
        low = std::min(low, itab1[i][j]);
        high = std::max(high, itab1[i][j]);
      }
    extremes[band] = {low, high};
  });
  min_al = max_al = itab1[0][0];
  for (const auto &[low, high] : extremes) {
    min_al = std::min(min_al, low);
    max_al = std::max(max_al, high);
  }
}

// A 16-bit result keeps values in 0..65535; the others are clamped, not
// wrapped, and counted. On every core.
long long narrow_to_16_bits() {
  const int bands = band_count(nb_lig, 64);
  std::vector<long long> clamped(bands, 0);
  for_line_bands(nb_lig, bands, [&](int band, int first, int end) {
    long long count = 0;
    for (int i = first; i < end; ++i)
      for (int j = 0; j < nb_col; ++j) {
        const int v = itab1[i][j];
        count += v < 0 || v > 65535;
        jtab2[i][j] = static_cast<unsigned short>(std::clamp(v, 0, 65535));
      }
    clamped[band] = count;
  });
  long long total = 0;
  for (long long count : clamped) total += count;
  return total;
}

// A plane without columns has nothing to write (and an empty line has no
// address to write from). On a little-endian machine each line is written
// as it is held; elsewhere through a copy put into little-endian order.
template <typename T>
void write_lines(T **plane) {
  const auto count = static_cast<std::size_t>(nb_col);
  if (count == 0) return;
  constexpr bool held_as_written = std::endian::native == std::endian::little || sizeof(T) == 1;
  std::vector<T> reordered(held_as_written ? 0 : count);
  for (int i = 0; i < nb_lig; ++i) {
    const T *line = plane[i];
    if (!held_as_written) {
      std::copy(plane[i], plane[i] + count, reordered.begin());
      little_endian_in_place(reordered.data(), count);
      line = reordered.data();
    }
    if (std::fwrite(line, sizeof(T), count, f3) != count)
      refuse("cannot write the result raster %s: %s", result_raster_path.c_str(), std::strerror(errno));
  }
}

}  // namespace

void save() {
  // Large stream buffer: a line is still one block write, but the system is
  // handed a megabyte at a time instead of a few kilobytes. The buffer is the
  // program's own (a C library may ignore the size of one it is asked to
  // allocate) and outlives the stream, which is closed when the program ends.
  std::setvbuf(f3, result_stream_buffer, _IOFBF, sizeof result_stream_buffer);
  std::printf("\n\n Save the file\n");
  std::printf("\n\n Press any key \n");
  pause_for_key();

  measure();
  std::printf("\n max_al = %d min_al = %d ", max_al, min_al);
  const double fidif = static_cast<double>(static_cast<long long>(max_al) - min_al);
  std::printf("\n fidif = %lf ", fidif);
  pause_for_key();

  if (itype2 == 0) {
    const long long clamped = narrow_to_16_bits();
    if (clamped > 0)
      warn("%lld cells of the result lie outside 0..65535 and were clamped to fit the 16-bit raster %s", clamped,
           result_raster_path.c_str());
    write_lines(jtab2);
  } else {
    write_lines(itab1);
  }
  std::printf("\n");
}
