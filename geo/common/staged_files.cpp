#include "staged_files.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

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

}  // namespace

StagedFiles::StagedFiles(const fs::path &directory, const std::string &label) : directory_(directory) {
  // The label is cut so that the name fits wherever the label's file does.
  std::string pattern = (directory / (label.substr(0, 200) + ".incomplete-XXXXXX")).string();
  const bool claimed_slot = claim();
  if (mkdtemp(pattern.data()) == nullptr) {
    const std::string why = reason();
    if (claimed_slot) registered({});
    throw GeoError("cannot write in " + directory.string() + ": " + why);
  }
  staging_ = pattern;
  registered_ = claimed_slot && registered(staging_);
}

StagedFiles::~StagedFiles() {
  std::error_code error;
  if (!committed_) fs::remove_all(staging_, error);
  if (registered_) release();
}

fs::path StagedFiles::stage(const fs::path &final_path) {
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
  move_into_place();
  committed_ = true;
  std::error_code error;
  fs::remove_all(staging_, error);
  if (registered_) {
    registered_ = false;
    release();
  }
}

// Each previous file is kept as a hard link in the private directory while
// the new ones go in, so that a move that fails can undo those before it.
void StagedFiles::move_into_place() {
  for (std::size_t k = 0; k < files_.size(); ++k) {
    const Staged &file = files_[k];
    const fs::path previous = staging_ / ("previous-" + file.final_path.filename().string());
    if (link(file.final_path.c_str(), previous.c_str()) != 0 && errno != ENOENT) {
      put_back(k);
      throw GeoError("cannot replace " + file.final_path.string() + ": " + reason());
    }
    if (std::rename(file.staged.c_str(), file.final_path.c_str()) != 0) {
      const std::string why = reason();
      std::error_code error;
      fs::remove(previous, error);
      put_back(k);
      throw GeoError("cannot replace " + file.final_path.string() + ": " + why);
    }
  }
}

void StagedFiles::put_back(std::size_t moved) {
  for (std::size_t k = 0; k < moved; ++k) {
    const fs::path &final_path = files_[k].final_path;
    const fs::path previous = staging_ / ("previous-" + final_path.filename().string());
    std::error_code error;
    if (fs::exists(fs::symlink_status(previous, error)))
      fs::rename(previous, final_path, error);
    else
      fs::remove(final_path, error);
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
