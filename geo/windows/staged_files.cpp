// A site's files replaced all or none, on Windows: the same private
// directory, record and order of steps as on Linux (staged_files.h), the
// record flushed to disk by FlushFileBuffers and the files moved by
// MoveFileExW over their final names. Ctrl-C and the console's closing
// remove the private directory unless the new set is decided; one that comes
// while the files are moved waits until they all are.
#include "common/staged_files.h"

#include <windows.h>

#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>

#include "common/file_identity.h"
#include "common/gdal_support.h"
#include "fileset.h"
#include "utf8.h"

namespace fs = std::filesystem;

namespace {

// The private directories that a stop removes, and the lock that a commit
// holds while it moves the files.
std::mutex staging_mutex;
std::vector<fs::path> open_stagings;

BOOL WINAPI on_console_stop(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  const std::lock_guard lock(staging_mutex);
  std::error_code error;
  for (const fs::path &staging : open_stagings) fs::remove_all(os_path(staging.string()), error);
  return FALSE;  // what was installed before ends the process
}

void forget(const fs::path &staging) {
  const std::lock_guard lock(staging_mutex);
  std::erase(open_stagings, staging);
}

std::string last_error() { return std::system_category().message(static_cast<int>(GetLastError())); }

std::string random_name() {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::mt19937_64 generator{std::random_device{}() ^ GetTickCount64()};
  std::string name(6, 'a');
  for (char &letter : name) letter = letters[generator() % (sizeof letters - 1)];
  return name;
}

CommitStepHook step_hook = nullptr;

}  // namespace

StagedFiles::StagedFiles(const fs::path &directory, const std::string &label) : directory_(directory) {
  const std::string own = label.substr(0, 200) + staging_marker + std::to_string(GetCurrentProcessId()) + "-";
  for (int tries = 0; tries < 100 && staging_.empty(); ++tries) {
    const fs::path candidate = directory / (own + random_name());
    if (CreateDirectoryW(wide_of(candidate.string()).c_str(), nullptr))
      staging_ = candidate;
    else if (GetLastError() != ERROR_ALREADY_EXISTS)
      break;
  }
  if (staging_.empty()) throw GeoError("cannot write in " + text_of(directory) + ": " + last_error());
  const std::lock_guard lock(staging_mutex);
  open_stagings.push_back(staging_);
  registered_ = true;
}

StagedFiles::~StagedFiles() {
  if (!decided_) remove_staging();
  if (registered_) forget(staging_);
}

fs::path StagedFiles::stage(const fs::path &final_path) {
  if (final_path.parent_path() != directory_ || final_path.filename() == replacement_record_name)
    throw std::logic_error("a staged file must be a file of " + directory_.string() + ": " + final_path.string());
  const fs::path staged = staging_ / final_path.filename();
  files_.push_back({staged, final_path});
  return staged;
}

void StagedFiles::commit() {
  const std::lock_guard lock(staging_mutex);  // a stop waits until the set is in place
  steps_ = 0;
  check_replaceable();
  write_record();
  move_into_place();
  std::error_code error;
  fs::remove(staging_ / replacement_record_name, error);
  step_done();
  remove_staging();
  step_done();
  std::erase(open_stagings, staging_);
  registered_ = false;
}

void StagedFiles::remove_staging() {
  std::error_code error;
  fs::remove_all(os_path(staging_.string()), error);
}

// A final name that is a directory is refused while the previous set is
// whole; the staged files are known by their identity from here on.
void StagedFiles::check_replaceable() {
  for (Staged &file : files_) {
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(os_path(file.final_path.string()), error)))
      throw GeoError("cannot replace " + file.final_path.string() + ": it is a directory");
    const std::optional<FileIdentity> identity = identity_of(file.staged.string());
    if (!identity) throw GeoError("cannot replace " + file.final_path.string() + ": " + last_error());
    file.device = static_cast<dev_t>(identity->volume);
    file.inode = static_cast<ino_t>(identity->index);
  }
}

// The commit point: the record's last byte goes last, and the record is
// flushed to disk before anything is moved.
void StagedFiles::write_record() {
  std::vector<std::string> names;
  for (const Staged &file : files_) names.push_back(file.final_path.filename().string());
  const std::string text = replacement_record(names);
  const fs::path record = staging_ / replacement_record_name;
  const HANDLE handle = CreateFileW(wide_of(record.string()).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) throw GeoError("cannot write " + record.string() + ": " + last_error());
  DWORD done = 0;
  bool written = WriteFile(handle, text.data(), static_cast<DWORD>(text.size() - 1), &done, nullptr) != 0 &&
                 done == text.size() - 1;
  step_done();
  written = written && WriteFile(handle, text.data() + text.size() - 1, 1, &done, nullptr) != 0 && done == 1 &&
            FlushFileBuffers(handle) != 0;
  const std::string why = last_error();
  CloseHandle(handle);
  if (!written) throw GeoError("cannot write " + record.string() + ": " + why);
  decided_ = true;
  step_done();
}

// Forward only, as on Linux: a file already under its final name was moved
// by another run finishing this same record.
void StagedFiles::move_into_place() {
  for (const Staged &file : files_) {
    if (!MoveFileExW(wide_of(file.staged.string()).c_str(), wide_of(file.final_path.string()).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      const std::string why = last_error();
      const std::optional<FileIdentity> there = identity_of(file.final_path.string());
      const bool moved = there && there->volume == static_cast<std::uint64_t>(file.device) &&
                         there->index == static_cast<std::uint64_t>(file.inode);
      if (!moved) throw GeoError("cannot replace " + file.final_path.string() + ": " + why);
    }
    step_done();
  }
}

void StagedFiles::step_done() {
  ++steps_;
  if (step_hook != nullptr) step_hook(steps_);
}

void set_commit_step_hook(CommitStepHook hook) { step_hook = hook; }

namespace {

// The process of a private directory "LABEL.incomplete-PID-XXXXXX", or 0.
DWORD owner_of(const std::string &name) {
  const std::size_t marker = name.rfind(staging_marker);
  if (marker == std::string::npos) return 0;
  const std::size_t first = marker + std::strlen(staging_marker);
  const std::size_t dash = name.find('-', first);
  if (dash == std::string::npos || dash == first || name.size() != dash + 7) return 0;
  DWORD pid = 0;
  for (std::size_t k = first; k < dash; ++k) {
    if (name[k] < '0' || name[k] > '9' || pid > 100000000) return 0;
    pid = pid * 10 + static_cast<DWORD>(name[k] - '0');
  }
  return pid;
}

// A process that no longer runs.
bool gone(DWORD pid) {
  if (pid == 0 || pid == GetCurrentProcessId()) return false;
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  const bool ended = GetExitCodeProcess(process, &code) != 0 && code != STILL_ACTIVE;
  CloseHandle(process);
  return ended;
}

}  // namespace

void recover_site(const fs::path &site) {
  std::string failure;
  if (!finish_replacements(site.string(), failure)) throw GeoError(failure);
  std::error_code error;
  std::vector<fs::path> left;
  for (fs::directory_iterator entry(os_path(site.string()), error), end; !error && entry != end; entry.increment(error))
    if (gone(owner_of(text_of(entry->path().filename()))) && entry->is_directory(error) && !entry->is_symlink(error))
      left.push_back(entry->path());
  for (const fs::path &staging : left) fs::remove_all(staging, error);
}

void remove_staged_files_on_interrupt() { SetConsoleCtrlHandler(on_console_stop, TRUE); }

// A failure the process cannot return from: what Ctrl-C would remove goes.
void remove_staged_files_now() noexcept {
  try {
    on_console_stop(CTRL_C_EVENT);
  } catch (...) {
  }
}
