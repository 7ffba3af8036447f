// A band of finished result lines, as a rank hands it from its smoothing
// thread to its main thread, the only thread that talks to the other ranks.
#pragma once

#include <cstddef>
#include <exception>
#include <vector>

// [first_line, first_line + lines), the cells as the writer takes them;
// without cells, it only says that the part is past those lines.
struct ResultBand {
  int first_line = 0;
  int lines = 0;
  std::vector<std::byte> cells;
};

// Thrown into the smoothing thread when the job is being stopped.
struct JobStopped : std::exception {
  const char *what() const noexcept override { return "the job was stopped"; }
};
