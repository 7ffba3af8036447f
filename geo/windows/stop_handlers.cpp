// The stops on Windows, which has no signals to catch: Ctrl-C, Ctrl-Break
// and the closing of the console. Their handler runs on a thread of its own
// while the others still run, and removes the private directories still
// open as far as it can (what it cannot remove, a file still open, is
// removed by the next run beside it, its process being gone).
#include "common/stop_handlers.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "common/atomic_output.h"
#include "common/console_line.h"
#include "common/staged_files.h"
#include "utf8.h"

namespace fs = std::filesystem;

namespace {

std::mutex open_mutex;
std::set<std::string> open_directories;
std::atomic<bool> quiet_stops{false};

// The directories are removed as far as they can be, then the process ends
// as it would have.
BOOL WINAPI on_console_stop(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  const std::lock_guard lock(open_mutex);
  for (const std::string &directory : open_directories) remove_private_directory(-1, directory.c_str());
  if (!quiet_stops.load()) {
    if (progress_mid_line()) std::fputs("\n", stderr);
    std::fputs(event == CTRL_CLOSE_EVENT ? "dorvelune-geo: stopped by the console's closing\n"
                                         : "dorvelune-geo: stopped by Ctrl-C\n",
               stderr);
  }
  ExitProcess(event == CTRL_CLOSE_EVENT ? 1 : STATUS_CONTROL_C_EXIT);
}

}  // namespace

StopsWait::StopsWait() = default;
StopsWait::~StopsWait() = default;

int remove_on_stop(const PrivateDirectory &directory) {
  const std::lock_guard lock(open_mutex);
  open_directories.insert(directory.path());
  return 0;
}

void let_go_on_stop(const PrivateDirectory &directory, int) {
  const std::lock_guard lock(open_mutex);
  open_directories.erase(directory.path());
}

void stop_point(const char *) {}  // the stop tests signal a process, which Windows cannot

void remove_outputs_on_signals(bool quiet) {
  quiet_stops.store(quiet);
  SetConsoleCtrlHandler(on_console_stop, TRUE);
}

void stop_reporting_signals() { quiet_stops.store(true); }

void remove_outputs_now() noexcept {
  try {
    const std::lock_guard lock(open_mutex);
    for (const std::string &directory : open_directories) remove_private_directory(-1, directory.c_str());
  } catch (...) {
  }
}

void end_now(const char *reason) noexcept {
  // Other threads may run out of memory at the same moment: the first one
  // ends the process, the others wait for that.
  static std::atomic<bool> ended{false};
  if (ended.exchange(true))
    for (;;) Sleep(INFINITE);
  remove_outputs_now();
  if (progress_mid_line()) std::fputs("\n", stderr);
  std::fprintf(stderr, "dorvelune-geo: %s\n", reason);
  std::fflush(stderr);
  _exit(1);
}

namespace {

// The staging directories that a stop removes, and the lock that a commit
// holds while it moves the files (taken again as it lets the staging go).
std::recursive_mutex staging_mutex;
std::vector<fs::path> open_stagings;

BOOL WINAPI on_staging_stop(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  const std::lock_guard lock(staging_mutex);
  std::error_code error;
  for (const fs::path &staging : open_stagings) fs::remove_all(os_path(staging.string()), error);
  return FALSE;  // what was installed before ends the process
}

}  // namespace

void remove_staged_files_on_interrupt() { SetConsoleCtrlHandler(on_staging_stop, TRUE); }

// A failure the process cannot return from: what Ctrl-C would remove goes.
void remove_staged_files_now() noexcept {
  try {
    on_staging_stop(CTRL_C_EVENT);
  } catch (...) {
  }
}

StagingStops::~StagingStops() {
  if (registered_) forget();
}

void StagingStops::making() {}  // the handler waits for the lock, not for a phase

void StagingStops::made(const fs::path &staging) {
  if (staging.empty()) return;
  const std::lock_guard lock(staging_mutex);
  open_stagings.push_back(staging);
  staging_ = staging;
  registered_ = true;
}

void StagingStops::staged(const fs::path &) {}

void StagingStops::moving() {
  staging_mutex.lock();
  moving_ = true;
}

void StagingStops::moved() noexcept {
  if (!moving_) return;
  moving_ = false;
  staging_mutex.unlock();
}

void StagingStops::forget() {
  const std::lock_guard lock(staging_mutex);
  std::erase(open_stagings, staging_);
  registered_ = false;
}
