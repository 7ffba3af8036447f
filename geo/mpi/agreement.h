// Failures before any band is smoothed (an input that one rank cannot open,
// an option that its part refuses): every rank says whether its preparation
// failed, all of them learn whether one did, and rank 0 gets the reason of
// the lowest such rank, the one message the job prints.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "smooth/smooth_request.h"

struct Agreement {
  bool failed = false;
  std::string message;  // on rank 0 only
};

Agreement agree(const std::optional<std::string> &failure);

// What a rank sees of its inputs and was given on its command line, one
// fact after the other, which every rank must hold alike:
//   seen      what it is ("the DEM's size") and its value ("403 x 344")
//   given     an option as given ("-n" and "-n 5", "--bits" and "no --bits")
//   contents  a file ("dem.tif") and the checksum of its bytes, a value that
//             says nothing to a user and is not shown
struct InputFact {
  enum class Kind { seen, given, contents };
  std::string what;
  std::string value;
  Kind kind = Kind::seen;
  bool operator==(const InputFact &) const = default;
};
using InputFacts = std::vector<InputFact>;

// On every rank, once every rank has prepared: this rank's facts against
// rank 0's, which every rank receives. The first one that differs, as the
// refusal of this rank; nothing when they all agree.
std::optional<std::string> disagreement(const InputFacts &mine);

// Every option of smooth's request that changes a cell or the output, in
// the order of the command line's help; the threads, the band height and
// -q change neither and may differ between the ranks.
InputFacts option_facts(const SmoothOptions &options);
