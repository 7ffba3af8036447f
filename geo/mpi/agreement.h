// Failures before any band is smoothed (an input that one rank cannot open,
// an option that its part refuses): every rank says whether its preparation
// failed, all of them learn whether one did, and rank 0 gets the reason of
// the lowest such rank, the one message the job prints.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct Agreement {
  bool failed = false;
  std::string message;  // on rank 0 only
};

Agreement agree(const std::optional<std::string> &failure);

// What a rank sees of its inputs, one fact after the other: what it is
// ("the DEM's size") and its value ("403 x 344"). A value that says nothing
// to a user (a checksum) is not shown: the refusal says the ranks were
// given other options.
struct InputFact {
  std::string what;
  std::string value;
  bool shown = true;
  bool operator==(const InputFact &) const = default;
};
using InputFacts = std::vector<InputFact>;

// On every rank, once every rank has prepared: this rank's facts against
// rank 0's, which every rank receives. The first one that differs, as the
// refusal of this rank; nothing when they all agree.
std::optional<std::string> disagreement(const InputFacts &mine);
