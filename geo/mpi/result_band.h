// A band of finished result lines, as a rank hands it from its smoothing
// thread to its main thread, the only thread that talks to the other ranks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "smooth/output_statistics.h"

// [first_line, first_line + lines), the cells as the writer takes them;
// without cells, it only says that the part is past those lines. A band of
// compressed tiles holds their bytes and sizes instead, until its rank has
// placed them in the output at `offset`; then only the sizes travel, with
// the sums of its lines for the output's statistics.
struct ResultBand {
  ResultBand() = default;
  ResultBand(int first, int count, std::vector<std::byte> held = {}, std::vector<std::uint64_t> sizes = {})
      : first_line(first), lines(count), bytes(std::move(held)), tiles(std::move(sizes)) {}

  int first_line = 0;
  int lines = 0;
  std::vector<std::byte> bytes;      // the lines' cells, or their compressed tiles
  std::vector<std::uint64_t> tiles;  // the bytes of each tile in `bytes`, left to right
  std::uint64_t offset = 0;
  std::vector<LineSums> sums;  // of each line, with placed tiles
  bool placed() const { return !tiles.empty(); }
};

// Thrown into the smoothing thread when the job is being stopped.
struct JobStopped : std::exception {
  const char *what() const noexcept override { return "the job was stopped"; }
};
