// The moves of files into place on Windows: MoveFileExW over the final
// name, hard links by CreateHardLinkW to keep the previous ones, and the
// wide calls for every UTF-8 name.
#include "common/file_moves.h"

#include <windows.h>

#include <limits>
#include <system_error>

#include "utf8.h"

namespace fs = std::filesystem;

std::string output_names_a_directory() { return "it names a directory"; }
std::string final_name_is_a_directory() { return "it is a directory"; }
// The largest size_t, so no length can exceed it.
const std::size_t longest_path = std::numeric_limits<std::size_t>::max();

// Call it straight after the failure, before another Windows call replaces the error code.
std::string last_failure() { return std::system_category().message(static_cast<int>(GetLastError())); }

// An absolute `name` replaces `directory` altogether, as the path operator does.
std::string joined(const std::string &directory, const std::string &name) {
  return text_of(os_path(directory) / os_path(name));
}

// A bare "dem.tif" gives ".", never an empty name.
std::string parent_of(const std::string &path) {
  const fs::path parent = os_path(path).parent_path();
  return parent.empty() ? "." : text_of(parent);
}

std::string sibling_of(const std::string &path, const std::string &name) { return joined(parent_of(path), name); }

std::string file_name_of(const std::string &path) { return text_of(os_path(path).filename()); }

std::string shown(const fs::path &path) { return text_of(path); }

// Links are followed, and a path whose status cannot be read counts as absent.
PathKind kind_of(const std::string &path) {
  std::error_code error;
  const fs::file_status status = fs::status(os_path(path), error);
  if (error || !fs::exists(status)) return PathKind::absent;
  if (fs::is_directory(status)) return PathKind::directory;
  return fs::is_regular_file(status) ? PathKind::regular : PathKind::other;
}

// Links are not followed, so a link to a directory gives false, as does an error.
bool is_directory_itself(const std::string &path) {
  std::error_code error;
  return fs::is_directory(fs::symlink_status(os_path(path), error));
}

std::optional<FileIdentity> identity_of_name(const std::string &path) { return identity_of(path); }

// Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy.
bool move_over(const std::string &from, const std::string &to) {
  return MoveFileExW(wide_of(from).c_str(), wide_of(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// The link is a second name for the same data, which outlives the replacement of `existing`.
// Unkept means that a file may be there but could not be linked.
Previous keep_previous(const std::string &existing, const std::string &kept) {
  if (CreateHardLinkW(wide_of(kept).c_str(), wide_of(existing).c_str(), nullptr) != 0) return Previous::kept;
  return GetLastError() == ERROR_FILE_NOT_FOUND ? Previous::absent : Previous::unkept;
}

// A failure goes unreported.
void remove_file(const std::string &path) { DeleteFileW(wide_of(path).c_str()); }

// Windows has no call that flushes a directory's entries: the record's own
// flush and MOVEFILE_WRITE_THROUGH are what it gives.
bool sync_directory(const std::string &) { return true; }

// CREATE_NEW fails if the name exists, and sharing 0 keeps others from opening the file meanwhile.
// Nothing is thrown: callers must ask opened().
NewFile::NewFile(const std::string &path)
    : handle_(reinterpret_cast<std::intptr_t>(CreateFileW(wide_of(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                                          FILE_ATTRIBUTE_NORMAL, nullptr))) {}

NewFile::~NewFile() {
  if (opened()) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool NewFile::opened() const { return reinterpret_cast<HANDLE>(handle_) != INVALID_HANDLE_VALUE; }

// A partial write counts as a failure.
bool NewFile::write(const char *bytes, std::size_t size) {
  DWORD done = 0;
  return WriteFile(reinterpret_cast<HANDLE>(handle_), bytes, static_cast<DWORD>(size), &done, nullptr) != 0 &&
         done == size;
}

// Written bytes may still sit in the system's cache until this succeeds.
bool NewFile::flush() { return FlushFileBuffers(reinterpret_cast<HANDLE>(handle_)) != 0; }
