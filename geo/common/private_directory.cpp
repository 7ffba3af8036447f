// The private directories' names, and which of them are stale, for both
// systems; private_directory_calls.h makes, lists and removes them.
#include "private_directory.h"

#include <cctype>

#include "file_moves.h"
#include "gdal_support.h"
#include "private_directory_calls.h"

namespace {

const std::string prefix = ".dorvelune-";
const std::string labelled = ".incomplete-";

bool digits(const std::string &text, std::size_t from, std::size_t to, unsigned long long &value) {
  if (to <= from || to - from > 19) return false;
  value = 0;
  for (std::size_t k = from; k < to; ++k) {
    if (text[k] < '0' || text[k] > '9') return false;
    value = value * 10 + static_cast<unsigned>(text[k] - '0');
  }
  return true;
}

bool random_part(const std::string &text, std::size_t from) {
  if (text.size() != from + 6) return false;
  for (std::size_t k = from; k < text.size(); ++k)
    if (!std::isalnum(static_cast<unsigned char>(text[k]))) return false;
  return true;
}

// Who made a private directory, read from its name.
struct Owner {
  long pid = 0;  // 0: not a private directory
  unsigned long long start = 0;
  bool started_known = false;  // earlier versions named the process id alone
};

Owner owner_of(const std::string &name) {
  Owner owner;
  const std::size_t label = name.rfind(labelled);
  const bool plain = name.rfind(prefix, 0) == 0;
  if (!plain && label == std::string::npos) return owner;
  const std::size_t from = plain ? prefix.size() : label + labelled.size();
  const std::size_t first = name.find('-', from);
  unsigned long long pid = 0;
  // Past 2^30 no system gives a process id, and a kill() would take it for a group.
  if (first == std::string::npos || !digits(name, from, first, pid) || pid == 0 || pid > 1u << 30) return owner;
  if (plain && random_part(name, first + 1)) {
    if (earlier_versions_named_by_process_id) owner.pid = static_cast<long>(pid);
    return owner;
  }
  const std::size_t second = name.find('-', first + 1);
  if (second == std::string::npos || !digits(name, first + 1, second, owner.start) || !random_part(name, second + 1))
    return owner;
  owner.pid = static_cast<long>(pid);
  owner.started_known = true;
  return owner;
}

// Whether the process that made a directory may still run: when it cannot
// be told (another user's process), it may.
bool still_runs(const Owner &owner) {
  const ProcessLife process = life_of(owner.pid);
  switch (process.liveness) {
    case Liveness::gone:
      return false;
    case Liveness::running:
      return !owner.started_known || process.start == owner.start;
    case Liveness::unknown:
      break;
  }
  return true;
}

bool stale(const std::string &name) {
  const Owner owner = owner_of(name);
  return owner.pid != 0 && !still_runs(owner);
}

}  // namespace

std::string private_directory_prefix(long pid, unsigned long long start) {
  return prefix + std::to_string(pid) + "-" + std::to_string(start) + "-";
}

PrivateDirectory::PrivateDirectory(const std::string &parent, const std::string &shown_as, const std::string &label) {
  static const unsigned long long started = start_time_of(this_process_id());
  std::string own = private_directory_prefix(this_process_id(), started);
  if (!label.empty()) own = label + labelled + own.substr(prefix.size());
  if (!make_private_directory(joined(parent, own), path_, descriptor_))
    throw GeoError("cannot write " + shown_as + ": " + last_failure());
}

void remove_stale_private_directories(const std::string &parent) { remove_stale_directories_in(parent, stale); }
