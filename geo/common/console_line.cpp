/*
 * Keeps the progress line's state and the console handler in process-wide atomics, reached without
 * a lock.
 */
#include "console_line.h"

#include <atomic>

namespace {
std::atomic<bool> mid_line{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read by signal handlers");
std::atomic<ConsoleHandler> handler{nullptr};
}  // namespace

void set_progress_mid_line(bool waiting) { mid_line.store(waiting); }

bool progress_mid_line() { return mid_line.load(); }

// Tests and clears in one step, so of two threads ending the line only one gets true.
bool end_progress_line() { return mid_line.exchange(false); }

void set_console_handler(ConsoleHandler chosen) { handler.store(chosen); }

void show_on_console(ConsoleStream stream, const std::string &text) {
  if (const ConsoleHandler chosen = handler.load()) chosen(stream, text);
}
