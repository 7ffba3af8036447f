// The whole program, phase by phase: the same five phases and the same
// program end as dorvelune itself, each timed on the steady clock. The
// times go to standard error, one line "phase milliseconds" each, so that
// standard output stays the program's own (run it with answers on standard
// input and standard output to /dev/null, as bench/run.py does).
#include <chrono>
#include <cstdio>

#include "console.h"
#include "state.h"

namespace {

using Clock = std::chrono::steady_clock;

void timed(const char *phase, void (*run)()) {
  const Clock::time_point start = Clock::now();
  run();
  std::fprintf(stderr, "%s %.3f\n", phase, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
}

}  // namespace

int main() {
  for (const Phase &phase : run_order) timed(phase.name, phase.run);
  const Clock::time_point start = Clock::now();
  const int status = end_of_run(0);
  std::fprintf(stderr, "end %.3f\n", std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  return status;
}
