// Failures before any band is smoothed (an input that one rank cannot open,
// an option that its part refuses): every rank says whether its preparation
// failed, all of them learn whether one did, and rank 0 gets the reason of
// the lowest such rank, the one message the job prints.
#pragma once

#include <optional>
#include <string>

struct Agreement {
  bool failed = false;
  std::string message;  // on rank 0 only
};

Agreement agree(const std::optional<std::string> &failure);
