// The private directories on Windows: made by CreateDirectoryW under a
// random name, which fails when the name exists, so that no one else's
// directory or link is taken for it. It has the permissions its parent
// gives (a file moved out of it keeps them), and is removed by its name.
#include "common/private_directory_calls.h"

#include <windows.h>

#include <random>
#include <system_error>

#include "common/private_directory.h"
#include "utf8.h"

namespace fs = std::filesystem;

namespace {

std::string random_name() {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::mt19937_64 generator{std::random_device{}() ^ GetTickCount64()};
  std::string name(6, 'a');
  for (char &letter : name) letter = letters[generator() % (sizeof letters - 1)];
  return name;
}

void remove_directory(const std::string &path) noexcept {
  std::error_code error;
  for (int tries = 0; tries < 16; ++tries) {
    fs::remove_all(os_path(path), error);
    if (!error) return;
  }
}

// The directories in `parent` that `stale` picks, never a link.
std::vector<fs::path> directories_in(const fs::path &parent, StaleName stale) {
  std::error_code error;
  std::vector<fs::path> picked;
  for (fs::directory_iterator entry(parent, error), end; !error && entry != end; entry.increment(error))
    if (stale(text_of(entry->path().filename())) && entry->is_directory(error) && !entry->is_symlink(error))
      picked.push_back(entry->path());
  return picked;
}

}  // namespace

bool make_private_directory(const std::string &stem, std::string &path, int &descriptor) {
  descriptor = -1;
  for (int tries = 0; tries < 100; ++tries) {
    const std::string name = stem + random_name();
    if (CreateDirectoryW(wide_of(name).c_str(), nullptr)) {
      path = name;
      return true;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  return false;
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

// Windows' builds always named the start time.
const bool earlier_versions_named_by_process_id = false;

void remove_stale_directories_in(const std::string &parent, StaleName stale) {
  for (const fs::path &directory : directories_in(os_path(parent), stale)) remove_directory(text_of(directory));
}

void remove_left_stagings_in(const fs::path &site, StaleName stale) {
  std::error_code error;
  for (const fs::path &staging : directories_in(os_path(site.string()), stale)) fs::remove_all(staging, error);
}

bool make_staging_directory(const fs::path &directory, const std::string &stem, fs::path &staging) {
  for (int tries = 0; tries < 100; ++tries) {
    const fs::path candidate = directory / (stem + random_name());
    if (CreateDirectoryW(wide_of(candidate.string()).c_str(), nullptr)) {
      staging = candidate;
      return true;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  return false;
}

void remove_staging_directory(const fs::path &staging, const std::vector<fs::path> &) {
  std::error_code error;
  fs::remove_all(os_path(staging.string()), error);
}

// No Windows build wrote a temporary file beside the output itself.
void remove_earlier_temporaries(const std::string &, const std::string &) {}
