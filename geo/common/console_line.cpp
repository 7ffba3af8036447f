/*
 * One atomic flag remembers whether a progress line is still open: the progress callback updates
 * it after each step, and the next message ends that line first.
 */
#include "console_line.h"

#include <atomic>
#include <cstdio>

namespace {
std::atomic<bool> mid_line{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read by signal handlers");
}  // namespace

void set_progress_mid_line(bool waiting) { mid_line.store(waiting); }

bool progress_mid_line() { return mid_line.load(); }

void print_message(const std::string &text) {
  std::fflush(stdout);
  // The exchange reads and clears the flag in one step, so two threads printing at once cannot
  // both end the same line.
  if (mid_line.exchange(false)) std::fputc('\n', stderr);
  std::fprintf(stderr, "dorvelune-geo: %s\n", text.c_str());
  std::fflush(stderr);
}

int CPL_STDCALL term_progress(double fraction, const char *message, void *data) {
  const int going_on = GDALTermProgress(fraction, message, data);
  set_progress_mid_line(fraction < 1);
  return going_on;
}
