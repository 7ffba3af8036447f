// Loading: the mask and the DEM, one block per line, little-endian cells;
// a 16-bit DEM is widened without sign extension.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "console.h"
#include "fileset.h"
#include "line_bands.h"
#include "state.h"

namespace {

template <typename T>
void read_lines(std::FILE *stream, T **plane, const std::string &path) {
  const auto count = static_cast<std::size_t>(nb_col);
  for (int i = 0; i < nb_lig; ++i) {
    if (std::fread(plane[i], sizeof(T), count, stream) != count)
      refuse("cannot read line %d of %s: %s", i + 1, path.c_str(),
             std::ferror(stream) ? std::strerror(errno) : "the file ended");
    little_endian_in_place(plane[i], count);
  }
}

// Zero extension, on every core: 0 .. 65535 stay 0 .. 65535.
void widen(unsigned short **from, int **to) {
  for_line_bands(nb_lig, band_count(nb_lig, 64), [&](int, int first, int end) {
    for (int i = first; i < end; ++i) std::copy(from[i], from[i] + nb_col, to[i]);
  });
}

// Large stream buffers: a line is still one block read, but the system is
// asked for a megabyte at a time instead of a few kilobytes.
constexpr std::size_t stream_buffer = 1 << 20;

}  // namespace

void lecture() {
  std::setvbuf(f2, nullptr, _IOFBF, stream_buffer);
  std::setvbuf(f1, nullptr, _IOFBF, stream_buffer);
  read_lines(f2, tab, mask_raster_path);
  std::fclose(f2);
  f2 = nullptr;
  if (itype == 0) {
    read_lines(f1, jtab, dem_raster_path);
    widen(jtab, itab);
  } else {
    read_lines(f1, itab, dem_raster_path);
  }
  std::fclose(f1);
  f1 = nullptr;
}
