// The moves of files into place on Linux: rename(2), which replaces the
// file there whole, and hard links to keep the previous ones.
#include "common/file_moves.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace fs = std::filesystem;

std::string output_names_a_directory() { return std::strerror(EISDIR); }
std::string final_name_is_a_directory() { return std::strerror(EISDIR); }
const std::size_t longest_path = PATH_MAX;

// Reads errno, so it must come before any other call that may change it.
std::string last_failure() { return std::strerror(errno); }

std::string joined(const std::string &directory, const std::string &name) { return (fs::path(directory) / name).string(); }

// A bare "dem.tif" has an empty parent; "." stands for it, since open() refuses an empty path.
std::string parent_of(const std::string &path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

std::string sibling_of(const std::string &path, const std::string &name) {
  return (fs::path(path).parent_path() / name).string();
}

std::string file_name_of(const std::string &path) { return fs::path(path).filename().string(); }

std::string shown(const fs::path &path) { return path.string(); }

// Follows links, so a link to a directory is a directory. Any failure of stat counts as absent, a
// dangling link or a refused search included.
PathKind kind_of(const std::string &path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return PathKind::absent;
  if (S_ISDIR(status.st_mode)) return PathKind::directory;
  return S_ISREG(status.st_mode) ? PathKind::regular : PathKind::other;
}

// Unlike kind_of, false for a link that leads to a directory.
bool is_directory_itself(const std::string &path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Device and inode stay the same through a rename, so a file can be known again under its new
// name. A link gives its own identity.
std::optional<FileIdentity> identity_of_name(const std::string &path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

bool move_over(const std::string &from, const std::string &to) { return std::rename(from.c_str(), to.c_str()) == 0; }

// A second hard link keeps the old contents reachable once move_over replaces `existing`. A `kept`
// that already exists, or a file system without hard links, gives unkept.
Previous keep_previous(const std::string &existing, const std::string &kept) {
  if (link(existing.c_str(), kept.c_str()) == 0) return Previous::kept;
  return errno == ENOENT ? Previous::absent : Previous::unkept;
}

void remove_file(const std::string &path) { unlink(path.c_str()); }

// Syncing a file does not make its name durable; a rename or a new entry needs its directory
// synced too.
bool sync_directory(const std::string &directory) {
  const int descriptor = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return false;
  const bool synced = fsync(descriptor) == 0;
  close(descriptor);
  return synced;
}

// O_EXCL makes an existing name fail, even a dangling link, so nothing already there is
// overwritten.
NewFile::NewFile(const std::string &path) : handle_(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)) {}

NewFile::~NewFile() {
  if (opened()) close(static_cast<int>(handle_));
}

bool NewFile::opened() const { return handle_ >= 0; }

// One call may write only part: of 10 bytes with 4 done, the next starts at the fifth with 6 left.
// An interrupted call is repeated; no progress counts as failure.
bool NewFile::write(const char *bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t done = ::write(static_cast<int>(handle_), bytes, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    bytes += done;
    size -= static_cast<std::size_t>(done);
  }
  return true;
}

bool NewFile::flush() { return fsync(static_cast<int>(handle_)) == 0; }
