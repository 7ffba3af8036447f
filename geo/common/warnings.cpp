/*
 * Passes each warning to one process-wide handler, held atomically, or drops it when none is set.
 */
#include "warnings.h"

#include <atomic>

namespace {
std::atomic<WarningHandler> handler{nullptr};
}  // namespace

void set_warning_handler(WarningHandler chosen) { handler.store(chosen); }

void warn(const std::string &text) {
  if (const WarningHandler chosen = handler.load()) chosen(text);
}
