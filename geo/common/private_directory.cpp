#include "private_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "gdal_support.h"

namespace fs = std::filesystem;

namespace {

const std::string prefix = ".dorvelune-";

// How deep the removal of a stale directory goes; a handler, which may
// open nothing, removes only the subdirectories that are empty.
constexpr int deepest = 8;

bool dot_or_dot_dot(const char *name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// One look at every entry: each removed, a subdirectory emptied first
// while `depth` allows. Whether any entry was seen.
bool remove_entries(int directory, int depth) noexcept {
  bool seen = false;
  lseek(directory, 0, SEEK_SET);
  alignas(8) char buffer[4096];
  for (;;) {
    const ssize_t got = getdents64(directory, buffer, sizeof buffer);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto *entry = reinterpret_cast<const dirent64 *>(buffer + at);
      at += entry->d_reclen;
      if (dot_or_dot_dot(entry->d_name)) continue;
      seen = true;
      if (unlinkat(directory, entry->d_name, 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR && errno != EPERM) continue;
      if (depth > 0) {
        const int inner = openat(directory, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner >= 0) {
          while (remove_entries(inner, depth - 1)) {
          }
          close(inner);
        }
      }
      unlinkat(directory, entry->d_name, AT_REMOVEDIR);
    }
  }
  return seen;
}

// Another thread may still be creating a file in it (GDAL's overviews):
// emptied again until it can be removed, a few times at most.
void remove_directory(int directory, const char *path, int depth) noexcept {
  for (int tries = 0; tries < 16; ++tries) {
    for (int passes = 0; passes < 16 && remove_entries(directory, depth); ++passes) {
    }
    if (rmdir(path) == 0 || errno != ENOTEMPTY) return;
  }
}

// The state and start time of a process, from /proc.
bool read_stat(long pid, char &state, unsigned long long &start) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  char text[2048];
  const ssize_t got = read(file, text, sizeof text - 1);
  close(file);
  if (got <= 0) return false;
  text[got] = '\0';
  // After the command's name, which may hold anything, in parentheses.
  const char *field = std::strrchr(text, ')');
  if (field == nullptr || field[1] != ' ') return false;
  state = field[2];
  // The start time is the 22nd field; the state is the 3rd.
  for (int k = 3; k <= 22; ++k) {
    field = std::strchr(field + 1, ' ');
    if (field == nullptr) return false;
  }
  start = std::strtoull(field + 1, nullptr, 10);
  return true;
}

// Who made a private directory, read from its name.
struct Owner {
  long pid = 0;  // 0: not a private directory
  unsigned long long start = 0;
  bool started_known = false;  // earlier versions named the process id alone
};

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

const std::string labelled = ".incomplete-";

Owner owner_of(const std::string &name) {
  Owner owner;
  const std::size_t label = name.rfind(labelled);
  const bool plain = name.rfind(prefix, 0) == 0;
  if (!plain && label == std::string::npos) return owner;
  const std::size_t from = plain ? prefix.size() : label + labelled.size();
  const std::size_t first = name.find('-', from);
  unsigned long long pid = 0;
  if (first == std::string::npos || !digits(name, from, first, pid) || pid == 0 || pid > 1u << 30) return owner;
  if (plain && random_part(name, first + 1)) {
    owner.pid = static_cast<long>(pid);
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
// be told (no /proc, another user's process), it may.
bool still_runs(const Owner &owner) {
  char state = 0;
  unsigned long long start = 0;
  if (read_stat(owner.pid, state, start)) {
    if (state == 'Z' || state == 'X') return false;  // ended, not yet reaped
    return !owner.started_known || start == owner.start;
  }
  return !(kill(static_cast<pid_t>(owner.pid), 0) != 0 && errno == ESRCH);
}

// Through descriptors, never a link, and only the user's own directory.
void remove_stale(int parent, const char *name) {
  const int directory = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory < 0) return;
  struct stat status {};
  if (fstat(directory, &status) == 0 && status.st_uid == geteuid()) {
    for (int passes = 0; passes < 16 && remove_entries(directory, deepest); ++passes) {
    }
    unlinkat(parent, name, AT_REMOVEDIR);
  }
  close(directory);
}

}  // namespace

unsigned long long start_time_of(long pid) {
  char state = 0;
  unsigned long long start = 0;
  return read_stat(pid, state, start) ? start : 0;
}

std::string private_directory_prefix(long pid, unsigned long long start) {
  return prefix + std::to_string(pid) + "-" + std::to_string(start) + "-";
}

PrivateDirectory::PrivateDirectory(const std::string &parent, const std::string &shown_as, const std::string &label) {
  static const unsigned long long started = start_time_of(getpid());
  std::string own = private_directory_prefix(getpid(), started) + "XXXXXX";
  if (!label.empty()) own = label + labelled + own.substr(prefix.size());
  std::string name = (fs::path(parent) / own).string();
  if (mkdtemp(name.data()) == nullptr) throw GeoError("cannot write " + shown_as + ": " + std::strerror(errno));
  descriptor_ = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor_ < 0) {
    const int error = errno;
    rmdir(name.c_str());
    throw GeoError("cannot write " + shown_as + ": " + std::strerror(error));
  }
  path_ = name;
}

PrivateDirectory::~PrivateDirectory() {
  remove_directory(descriptor_, path_.c_str(), deepest);
  close(descriptor_);
}

std::vector<std::string> PrivateDirectory::entries() const {
  std::vector<std::string> names;
  lseek(descriptor_, 0, SEEK_SET);
  alignas(8) char buffer[4096];
  for (;;) {
    const ssize_t got = getdents64(descriptor_, buffer, sizeof buffer);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto *entry = reinterpret_cast<const dirent64 *>(buffer + at);
      at += entry->d_reclen;
      if (!dot_or_dot_dot(entry->d_name)) names.emplace_back(entry->d_name);
    }
  }
  return names;
}

void remove_private_directory(int descriptor, const char *path) noexcept { remove_directory(descriptor, path, 0); }

void remove_stale_private_directories(const std::string &parent) {
  DIR *listing = opendir(parent.c_str());
  if (listing == nullptr) return;  // no descriptor left, or no right to read it: nothing is removed
  std::vector<std::string> stale;
  while (const dirent *entry = readdir(listing)) {
    const Owner owner = owner_of(entry->d_name);
    if (owner.pid != 0 && !still_runs(owner)) stale.emplace_back(entry->d_name);
  }
  for (const std::string &name : stale) remove_stale(dirfd(listing), name.c_str());
  closedir(listing);
}
