// The private directories on Linux: mkdtemp (mode 0700), held open by a
// descriptor, and emptied through it by getdents64 and unlinkat, which a
// signal handler may call; the stale ones opened beneath their parent's
// descriptor, never through a link.
#include "common/private_directory_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/private_directory.h"
#include "common/process_liveness.h"
#include "fileset.h"

namespace fs = std::filesystem;

namespace {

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

bool make_private_directory(const std::string &stem, std::string &path, int &descriptor) {
  std::string name = stem + "XXXXXX";
  if (mkdtemp(name.data()) == nullptr) return false;
  descriptor = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) {
    const int error = errno;
    rmdir(name.c_str());
    errno = error;
    return false;
  }
  path = name;
  return true;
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

const bool earlier_versions_named_by_process_id = true;

void remove_stale_directories_in(const std::string &parent, StaleName stale) {
  DIR *listing = opendir(parent.c_str());
  if (listing == nullptr) return;  // no descriptor left, or no right to read it: nothing is removed
  std::vector<std::string> names;
  while (const dirent *entry = readdir(listing))
    if (stale(entry->d_name)) names.emplace_back(entry->d_name);
  for (const std::string &name : names) remove_stale(dirfd(listing), name.c_str());
  closedir(listing);
}

void remove_left_stagings_in(const fs::path &site, StaleName stale) {
  std::error_code error;
  std::vector<fs::path> left;
  for (fs::directory_iterator entry(site, error), end; !error && entry != end; entry.increment(error))
    if (stale(entry->path().filename().string())) left.push_back(entry->path());
  for (const fs::path &staging : left) {
    struct stat status {};
    if (lstat(staging.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid())
      fs::remove_all(staging, error);
  }
}

bool make_staging_directory(const fs::path &directory, const std::string &stem, fs::path &staging) {
  std::string pattern = (directory / (stem + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return false;
  staging = pattern;
  // Whoever may read the site may read the record, to know whether a set
  // is being replaced; only this user may change a name in the directory.
  struct stat site {};
  if (stat(directory.c_str(), &site) == 0) chmod(staging.c_str(), site.st_mode & 0755);
  return true;
}

void remove_staging_directory(const fs::path &staging, const std::vector<fs::path> &staged) {
  std::error_code error;
  fs::remove_all(staging, error);
  if (!error) return;
  for (const fs::path &file : staged) unlink(file.c_str());
  unlink((staging / replacement_record_name).c_str());
  rmdir(staging.c_str());
}

void remove_earlier_temporaries(const std::string &directory, const std::string &name) {
  DIR *listing = opendir(directory.c_str());
  if (listing == nullptr) return;
  std::vector<std::string> entries;
  while (const dirent *entry = readdir(listing)) entries.emplace_back(entry->d_name);
  const std::string old = name + ".incomplete-";
  for (const std::string &entry : entries) {
    if (entry.rfind(old, 0) != 0 || entry.size() == old.size()) continue;
    pid_t pid = 0;
    bool digits = true;
    for (std::size_t k = old.size(); k < entry.size() && digits; ++k) {
      digits = entry[k] >= '0' && entry[k] <= '9' && pid <= 100000000;
      if (digits) pid = pid * 10 + (entry[k] - '0');
    }
    const bool gone = digits && pid > 0 && pid != getpid() && process_gone(pid);
    struct stat status {};
    if (gone && fstatat(dirfd(listing), entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
        status.st_uid == geteuid())
      unlinkat(dirfd(listing), entry.c_str(), 0);
  }
  closedir(listing);
}
