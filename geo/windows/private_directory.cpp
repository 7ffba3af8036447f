// The private directory on Windows: made by CreateDirectoryW under a random
// name, which fails when the name exists, so that no one else's directory or
// link is taken for it. It has the permissions its parent gives (a file
// moved out of it keeps them). START is the process's creation time in
// 100 ns units since 1601, as GetProcessTimes gives it.
#include "common/private_directory.h"

#include <windows.h>

#include <filesystem>
#include <random>
#include <system_error>

#include "common/gdal_support.h"
#include "utf8.h"

namespace fs = std::filesystem;

namespace {

const std::string prefix = ".dorvelune-";
const std::string labelled = ".incomplete-";

std::string random_name() {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::mt19937_64 generator{std::random_device{}() ^ GetTickCount64()};
  std::string name(6, 'a');
  for (char &letter : name) letter = letters[generator() % (sizeof letters - 1)];
  return name;
}

bool digits(const std::string &text, std::size_t from, std::size_t to, unsigned long long &value) {
  if (to <= from || to - from > 19) return false;
  value = 0;
  for (std::size_t k = from; k < to; ++k) {
    if (text[k] < '0' || text[k] > '9') return false;
    value = value * 10 + static_cast<unsigned>(text[k] - '0');
  }
  return true;
}

// The process and start time that a private directory's name gives, or a
// process id of 0 for any other name.
struct Owner {
  unsigned long long pid = 0, start = 0;
};

Owner owner_of(const std::string &name) {
  const std::size_t label = name.rfind(labelled);
  const bool plain = name.rfind(prefix, 0) == 0;
  if (!plain && label == std::string::npos) return {};
  const std::size_t from = plain ? prefix.size() : label + labelled.size();
  const std::size_t first = name.find('-', from);
  const std::size_t second = first == std::string::npos ? first : name.find('-', first + 1);
  Owner owner;
  if (second == std::string::npos || name.size() != second + 7 || !digits(name, from, first, owner.pid) ||
      !digits(name, first + 1, second, owner.start))
    return {};
  return owner;
}

// Whether the process may still run: when it cannot be told (another user's
// process), it may.
bool still_runs(const Owner &owner) {
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(owner.pid));
  if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  const bool running = GetExitCodeProcess(process, &code) != 0 && code == STILL_ACTIVE;
  CloseHandle(process);
  return running && start_time_of(static_cast<long>(owner.pid)) == owner.start;
}

void remove_directory(const std::string &path) noexcept {
  std::error_code error;
  for (int tries = 0; tries < 16; ++tries) {
    fs::remove_all(os_path(path), error);
    if (!error) return;
  }
}

}  // namespace

unsigned long long start_time_of(long pid) {
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return 0;
  FILETIME created{}, ended{}, kernel{}, user{};
  const bool known = GetProcessTimes(process, &created, &ended, &kernel, &user) != 0;
  CloseHandle(process);
  return known ? (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime : 0;
}

std::string private_directory_prefix(long pid, unsigned long long start) {
  return prefix + std::to_string(pid) + "-" + std::to_string(start) + "-";
}

PrivateDirectory::PrivateDirectory(const std::string &parent, const std::string &shown_as, const std::string &label) {
  const long pid = static_cast<long>(GetCurrentProcessId());
  static const unsigned long long started = start_time_of(pid);
  for (int tries = 0; tries < 100; ++tries) {
    std::string own = private_directory_prefix(pid, started) + random_name();
    if (!label.empty()) own = label + labelled + own.substr(prefix.size());
    const std::string name = text_of(os_path(parent) / os_path(own));
    if (CreateDirectoryW(wide_of(name).c_str(), nullptr)) {
      path_ = name;
      return;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw GeoError("cannot write " + shown_as + ": " + std::system_category().message(static_cast<int>(GetLastError())));
}

PrivateDirectory::~PrivateDirectory() { remove_directory(path_); }

std::vector<std::string> PrivateDirectory::entries() const {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator entry(os_path(path_), error), end; !error && entry != end; entry.increment(error))
    names.push_back(text_of(entry->path().filename()));
  return names;
}

void remove_private_directory(int, const char *path) noexcept { remove_directory(path); }

void remove_stale_private_directories(const std::string &parent) {
  std::error_code error;
  std::vector<fs::path> stale;
  for (fs::directory_iterator entry(os_path(parent), error), end; !error && entry != end; entry.increment(error)) {
    const Owner owner = owner_of(text_of(entry->path().filename()));
    if (owner.pid != 0 && entry->is_directory(error) && !entry->is_symlink(error) && !still_runs(owner))
      stale.push_back(entry->path());
  }
  for (const fs::path &directory : stale) remove_directory(text_of(directory));
}
