#include "staged_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "fileset.h"
#include "gdal_support.h"

namespace fs = std::filesystem;

namespace {

// The private directory being written and its files, where a signal
// handler can read them: fixed storage, claimed by one StagedFiles at a
// time (another one is still removed on a failure, not on a signal).
constexpr std::size_t longest = 4096;
constexpr int most_files = 8;
char staging_name[longest];
char file_names[most_files][longest];
std::atomic<int> file_count{0};

// free: nothing registered; claimed: the private directory is being made,
// and a signal waits in `held` until it is registered; staged: a signal
// removes the files; moving: a signal waits in `held` until commit() has
// moved them all; removing: a handler is removing them.
enum Phase : int { free_phase, claimed, staged, moving, removing };
std::atomic<int> phase{free_phase};
std::atomic<int> held{0};

constexpr int ending_signals[] = {SIGHUP, SIGINT,  SIGQUIT, SIGTERM,   SIGPIPE, SIGALRM,
                                  SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF, SIGXFSZ};
struct sigaction before[NSIG];

bool copy_name(char *to, const std::string &name) {
  if (name.size() >= longest) return false;
  std::memcpy(to, name.c_str(), name.size() + 1);
  return true;
}

// What was installed before takes the signal once this handler returns.
void pass_on(int number) {
  sigaction(number, &before[number], nullptr);
  raise(number);
}

void remove_staged() {
  const int count = file_count.load();
  for (int k = 0; k < count; ++k) unlink(file_names[k]);
  rmdir(staging_name);
}

extern "C" void remove_and_pass_on(int number) {
  int expected = staged;
  if (!phase.compare_exchange_strong(expected, removing) && (expected == moving || expected == claimed)) {
    held.store(number);
    return;
  }
  if (expected == staged) remove_staged();
  pass_on(number);
}

}  // namespace

// A failure the process cannot return from: staged files go, as on a
// signal. Files being moved are left: their record is whole, and the next
// run finishes the move.
void remove_staged_files_now() noexcept {
  int expected = staged;
  if (phase.compare_exchange_strong(expected, removing)) remove_staged();
}

namespace {

bool claim() {
  int expected = free_phase;
  if (!phase.compare_exchange_strong(expected, claimed)) return false;
  file_count.store(0);
  return true;
}

// The directory made (or not, when `staging` is empty): from now on a
// signal removes it, and one that came meanwhile does so at once.
bool registered(const fs::path &staging) {
  if (staging.empty() || !copy_name(staging_name, staging.string())) {
    phase.store(free_phase);
    if (const int number = held.exchange(0)) pass_on(number);
    return false;
  }
  phase.store(staged);
  if (const int number = held.exchange(0)) {
    phase.store(removing);
    remove_staged();
    pass_on(number);
  }
  return true;
}

void release() {
  phase.store(free_phase);
  if (const int number = held.exchange(0)) pass_on(number);
}

std::string reason() { return std::strerror(errno); }

CommitStepHook step_hook = nullptr;

}  // namespace

StagedFiles::StagedFiles(const fs::path &directory, const std::string &label) : directory_(directory) {
  // The label is cut so that the name fits wherever the label's file does.
  std::string pattern =
      (directory / (label.substr(0, 200) + staging_marker + std::to_string(getpid()) + "-XXXXXX")).string();
  const bool claimed_slot = claim();
  if (mkdtemp(pattern.data()) == nullptr) {
    const std::string why = reason();
    if (claimed_slot) registered({});
    throw GeoError("cannot write in " + directory.string() + ": " + why);
  }
  staging_ = pattern;
  registered_ = claimed_slot && registered(staging_);
  // Whoever may read the site may read the record, to know whether a set
  // is being replaced; only this user may change a name in the directory.
  struct stat site {};
  if (stat(directory.c_str(), &site) == 0) chmod(staging_.c_str(), site.st_mode & 0755);
}

StagedFiles::~StagedFiles() {
  if (!decided_) remove_staging();
  if (registered_) release();
}

fs::path StagedFiles::stage(const fs::path &final_path) {
  // The record names the files by their names alone: each goes into the
  // directory, under the name it is staged with.
  if (final_path.parent_path() != directory_ || final_path.filename() == replacement_record_name)
    throw std::logic_error("a staged file must be a file of " + directory_.string() + ": " + final_path.string());
  const fs::path staged = staging_ / final_path.filename();
  const int count = file_count.load();
  if (registered_ && count < most_files && copy_name(file_names[count], staged.string())) file_count.store(count + 1);
  files_.push_back({staged, final_path});
  return staged;
}

void StagedFiles::commit() {
  if (registered_) {
    int expected = staged;
    // A handler on another thread is removing the files and ends the process.
    if (!phase.compare_exchange_strong(expected, moving))
      for (;;) pause();
  }
  steps_ = 0;
  check_replaceable();
  write_record();
  move_into_place();
  // The record before the directory: a directory left without its record
  // holds nothing that is still to be moved.
  unlink((staging_ / replacement_record_name).c_str());
  step_done();
  remove_staging();
  step_done();
  if (registered_) {
    registered_ = false;
    release();
  }
}

// Listing the directory takes a descriptor, which a run at its limit may
// not have: then the files it staged are removed by name, and the directory.
void StagedFiles::remove_staging() {
  std::error_code error;
  fs::remove_all(staging_, error);
  if (!error) return;
  for (const Staged &file : files_) unlink(file.staged.c_str());
  unlink((staging_ / replacement_record_name).c_str());
  rmdir(staging_.c_str());
}

// What would make a move fail is refused while the previous set is still
// whole: a final name that is a directory. The staged files are known by
// device and inode from here on.
void StagedFiles::check_replaceable() {
  for (Staged &file : files_) {
    struct stat status {};
    if (lstat(file.final_path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
      throw GeoError("cannot replace " + file.final_path.string() + ": " + std::strerror(EISDIR));
    if (lstat(file.staged.c_str(), &status) != 0)
      throw GeoError("cannot replace " + file.final_path.string() + ": " + reason());
    file.device = status.st_dev;
    file.inode = status.st_ino;
  }
}

namespace {

bool write_all(int descriptor, const char *bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t done = write(descriptor, bytes, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    bytes += done;
    size -= static_cast<std::size_t>(done);
  }
  return true;
}

bool sync_directory(const fs::path &directory) {
  const int descriptor = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return false;
  const bool synced = fsync(descriptor) == 0;
  close(descriptor);
  return synced;
}

}  // namespace

// The commit point. The record's last byte goes last and the record is on
// disk, with its directory's entry, before anything is moved.
void StagedFiles::write_record() {
  std::vector<std::string> names;
  for (const Staged &file : files_) names.push_back(file.final_path.filename().string());
  const std::string text = replacement_record(names);
  const fs::path record = staging_ / replacement_record_name;
  const int descriptor = open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (descriptor < 0) throw GeoError("cannot write " + record.string() + ": " + reason());
  bool written = write_all(descriptor, text.data(), text.size() - 1);
  step_done();
  written = written && write_all(descriptor, text.data() + text.size() - 1, 1) && fsync(descriptor) == 0;
  const std::string why = reason();
  close(descriptor);
  if (!written) throw GeoError("cannot write " + record.string() + ": " + why);
  if (!sync_directory(staging_) || !sync_directory(directory_))
    throw GeoError("cannot write " + record.string() + ": " + reason());
  decided_ = true;
  step_done();
}

// Forward only: the record is whole, so a move that fails leaves it for the
// next run to finish, and the set is not read until then. A file that is
// already under its final name was moved by another run finishing this
// same record.
void StagedFiles::move_into_place() {
  for (const Staged &file : files_) {
    if (std::rename(file.staged.c_str(), file.final_path.c_str()) != 0) {
      const int error = errno;
      struct stat status {};
      const bool moved = error == ENOENT && lstat(file.final_path.c_str(), &status) == 0 &&
                         status.st_dev == file.device && status.st_ino == file.inode;
      if (!moved) throw GeoError("cannot replace " + file.final_path.string() + ": " + std::strerror(error));
    }
    step_done();
  }
  sync_directory(directory_);
}

void StagedFiles::step_done() {
  ++steps_;
  if (step_hook != nullptr) step_hook(steps_);
}

void set_commit_step_hook(CommitStepHook hook) { step_hook = hook; }

namespace {

// The process of a private directory "LABEL.incomplete-PID-XXXXXX", or 0.
pid_t owner_of(const std::string &name) {
  const std::size_t marker = name.rfind(staging_marker);
  if (marker == std::string::npos) return 0;
  const std::size_t first = marker + std::strlen(staging_marker);
  const std::size_t dash = name.find('-', first);
  if (dash == std::string::npos || dash == first || name.size() != dash + 7) return 0;
  pid_t pid = 0;
  for (std::size_t k = first; k < dash; ++k) {
    if (name[k] < '0' || name[k] > '9' || pid > 100000000) return 0;
    pid = pid * 10 + (name[k] - '0');
  }
  return pid;
}

// A process that no longer runs anywhere this one can see.
bool gone(pid_t pid) { return pid > 0 && pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

void recover_site(const fs::path &site) {
  std::string failure;
  if (!finish_replacements(site.string(), failure)) throw GeoError(failure);
  // What is left undecided of a killed run is its staging, never moved.
  std::error_code error;
  std::vector<fs::path> left;
  for (fs::directory_iterator entry(site, error), end; !error && entry != end; entry.increment(error))
    if (gone(owner_of(entry->path().filename().string()))) left.push_back(entry->path());
  for (const fs::path &staging : left) {
    struct stat status {};
    if (lstat(staging.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == geteuid())
      fs::remove_all(staging, error);
  }
}

void remove_staged_files_on_interrupt() {
  for (int number : ending_signals) {
    struct sigaction current {};
    if (sigaction(number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction handler {};
    handler.sa_handler = remove_and_pass_on;
    sigemptyset(&handler.sa_mask);
    sigaction(number, &handler, &before[number]);
  }
}
