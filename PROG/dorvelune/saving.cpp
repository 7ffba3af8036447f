// Saving: the statistics of the result plane, then the result raster, one
// block per line, as 16-bit or 32-bit little-endian cells.
#include <cerrno>
#include <cstring>
#include <vector>

#include "console.h"
#include "fileset.h"
#include "state.h"

namespace {

// The true extremes of the plane; a plane without cells keeps the start
// values one million and minus one million.
void measure() {
  min_al = 1000000;
  max_al = -1000000;
  if (nb_lig > 0 && nb_col > 0) min_al = max_al = itab1[0][0];
  for (int i = 0; i < nb_lig; ++i)
    for (int j = 0; j < nb_col; ++j) {
      const int v = itab1[i][j];
      if (v < min_al) min_al = v;
      if (v > max_al) max_al = v;
    }
}

// A 16-bit result keeps values in 0..65535; the others are clamped, not
// wrapped, and counted.
long long narrow_to_16_bits() {
  long long clamped = 0;
  for (int i = 0; i < nb_lig; ++i)
    for (int j = 0; j < nb_col; ++j) {
      const int v = itab1[i][j];
      if (v < 0 || v > 65535) ++clamped;
      jtab2[i][j] = static_cast<unsigned short>(v < 0 ? 0 : (v > 65535 ? 65535 : v));
    }
  return clamped;
}

// A plane without columns has nothing to write (and an empty line buffer
// has no address to copy into).
template <typename T>
void write_lines(T **plane) {
  const auto count = static_cast<std::size_t>(nb_col);
  if (count == 0) return;
  std::vector<T> line(count);
  for (int i = 0; i < nb_lig; ++i) {
    std::memcpy(line.data(), plane[i], count * sizeof(T));
    little_endian_in_place(line.data(), count);
    if (std::fwrite(line.data(), sizeof(T), count, f3) != count)
      refuse("cannot write the result raster %s: %s", result_raster_path.c_str(), std::strerror(errno));
  }
}

}  // namespace

void save() {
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
