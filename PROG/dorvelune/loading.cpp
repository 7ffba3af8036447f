// Loading: the mask and the DEM, one block per line, little-endian cells;
// a 16-bit DEM is widened without sign extension.
#include <cerrno>
#include <cstring>

#include "console.h"
#include "fileset.h"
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

void widen(unsigned short **from, int **to) {
  for (int i = 0; i < nb_lig; ++i)
    for (int j = 0; j < nb_col; ++j) to[i][j] = from[i][j];
}

}  // namespace

void lecture() {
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
