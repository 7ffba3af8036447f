#include "staged_files.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "gdal_support.h"
#include "private_directory.h"

namespace fs = std::filesystem;

namespace {

// The private directory being written, where a signal handler can read it:
// fixed storage, claimed by one StagedFiles at a time (another one is still
// removed on a failure, not on a signal).
constexpr std::size_t longest = 4096;
char staging_name[longest];
int staging_descriptor = -1;

// free: nothing registered; claimed: the private directory is being made,
// and a signal waits in `held` until it is registered; staged: a signal
// removes the directory; moving: a signal waits in `held` until commit() has
// moved the files and removed the directory (or the destructor removed it);
// removing: a handler is removing it.
enum Phase : int { free_phase, claimed, staged, moving, removing };
std::atomic<int> phase{free_phase};
std::atomic<int> held{0};

constexpr int ending_signals[] = {SIGHUP, SIGINT,  SIGQUIT, SIGTERM,   SIGPIPE, SIGALRM,
                                  SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF, SIGXFSZ};
struct sigaction before[NSIG];

// What was installed before takes the signal once this handler returns.
void pass_on(int number) {
  sigaction(number, &before[number], nullptr);
  raise(number);
}

// Whatever GDAL wrote there goes with it.
void remove_staged() { remove_private_directory(staging_descriptor, staging_name); }

// The signal is held before the phase is read, and the owner leaves a phase
// before it takes the signal held: one of them passes it on.
extern "C" void remove_and_pass_on(int number) {
  held.store(number);
  int expected = staged;
  if (phase.compare_exchange_strong(expected, removing)) {
    held.store(0);
    remove_staged();
    pass_on(number);
    return;
  }
  if (expected == moving || expected == claimed) return;  // its owner passes it on once done
  if (const int taken = held.exchange(0)) pass_on(taken);
}

bool claim() {
  int expected = free_phase;
  return phase.compare_exchange_strong(expected, claimed);
}

// The directory made (or not, when `staging` is null): from now on a
// signal removes it, and one that came meanwhile does so at once.
bool registered(const PrivateDirectory *staging) {
  if (staging == nullptr || staging->path().size() >= longest) {
    phase.store(free_phase);
    if (const int number = held.exchange(0)) pass_on(number);
    return false;
  }
  std::memcpy(staging_name, staging->path().c_str(), staging->path().size() + 1);
  staging_descriptor = staging->descriptor();
  phase.store(staged);
  if (const int number = held.exchange(0)) {
    phase.store(removing);
    remove_staged();
    pass_on(number);
  }
  return true;
}

// A signal waits from now on; when a handler on another thread is already
// removing the directory, it ends the process.
void hold_signals() {
  int expected = staged;
  if (!phase.compare_exchange_strong(expected, moving))
    for (;;) pause();
}

void release() {
  phase.store(free_phase);
  if (const int number = held.exchange(0)) pass_on(number);
}

std::string reason() { return std::strerror(errno); }

}  // namespace

StagedFiles::StagedFiles(const fs::path &directory, const std::string &label) : directory_(directory) {
  // What killed runs left here, and only that: directories of processes
  // that no longer run.
  remove_stale_private_directories(directory.string());
  const bool claimed_slot = claim();
  try {
    // The label is cut so that the name fits wherever the label's file does.
    staging_directory_ = std::make_unique<PrivateDirectory>(directory.string(), "in " + directory.string(),
                                                            label.substr(0, 200));
  } catch (...) {
    if (claimed_slot) registered(nullptr);
    throw;
  }
  staging_ = staging_directory_->path();
  registered_ = claimed_slot && registered(staging_directory_.get());
}

StagedFiles::~StagedFiles() {
  if (!staging_directory_) return;  // committed
  // The descriptor is closed only once no handler can read it.
  if (registered_) hold_signals();
  staging_directory_.reset();
  if (registered_) release();
}

fs::path StagedFiles::stage(const fs::path &final_path) {
  const fs::path staged = staging_ / final_path.filename();
  files_.push_back({staged, final_path});
  return staged;
}

void StagedFiles::commit() {
  if (registered_) hold_signals();
  try {
    move_into_place();
  } catch (...) {
    if (registered_) {
      phase.store(staged);  // the destructor removes it, and so does a signal
      if (const int number = held.exchange(0)) {
        phase.store(removing);
        remove_staged();
        pass_on(number);
      }
    }
    throw;
  }
  staging_directory_.reset();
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
