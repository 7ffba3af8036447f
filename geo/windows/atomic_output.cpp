// The output written whole or not at all, on Windows: the same private
// directory beside the output, and the same order of moves as on Linux, with
// MoveFileExW's replacement of an existing file. Windows has no signals to
// catch: Ctrl-C, Ctrl-Break and the closing of the console remove the
// private directories still open (what a handler cannot remove, a file still
// open, is removed by the next run beside it, its process being gone).
#include "common/atomic_output.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "common/console_line.h"
#include "common/private_directory.h"
#include "common/site.h"
#include "utf8.h"

namespace fs = std::filesystem;

namespace {

std::mutex open_mutex;
std::set<std::string> open_directories;
std::atomic<bool> quiet_stops{false};

void hold(const std::string &directory) {
  const std::lock_guard lock(open_mutex);
  open_directories.insert(directory);
}

void let_go(const std::string &directory) {
  const std::lock_guard lock(open_mutex);
  open_directories.erase(directory);
}

// On a thread of its own, while the others still run: the directories are
// removed as far as they can be, then the process ends as it would have.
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

std::string parent_of(const std::string &path) {
  const fs::path parent = os_path(path).parent_path();
  return parent.empty() ? "." : text_of(parent);
}

std::string joined(const std::string &directory, const std::string &name) {
  return text_of(os_path(directory) / os_path(name));
}

// As on Linux: the files named after the output, never GDAL's ".tmp" files.
bool sidecar_of(const std::string &entry, const std::string &name) {
  const std::size_t dot = name.rfind('.');
  const std::string stem = name.substr(0, dot == 0 ? std::string::npos : dot) + ".";
  const std::string temporary = ".tmp";
  return entry != name && entry.rfind(stem, 0) == 0 &&
         !(entry.size() >= temporary.size() &&
           entry.compare(entry.size() - temporary.size(), temporary.size(), temporary) == 0);
}

std::string last_error() { return std::system_category().message(static_cast<int>(GetLastError())); }

bool move_over(const std::string &from, const std::string &to) {
  return MoveFileExW(wide_of(from).c_str(), wide_of(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

}  // namespace

void check_output(const std::string &path) {
  if (path.empty()) throw GeoError("the output name is empty");
  if (path.rfind("/vsi", 0) == 0)
    throw GeoError(path + " is a GDAL virtual file, not a file of the file system; nothing was written");
  std::error_code error;
  const fs::file_status status = fs::status(os_path(path), error);
  if (error || !fs::exists(status)) return;  // none yet: the move makes it
  if (fs::is_directory(status)) throw GeoError(path + " is a directory; nothing was written");
  if (!fs::is_regular_file(status)) throw GeoError(path + " is not a regular file; nothing was written");
}

AtomicOutput::AtomicOutput(const std::string &path, const FailureWatch &watch) : path_(path), watch_(watch) {
  check_output(path_);
  name_ = text_of(os_path(path_).filename());
  if (name_.empty()) throw GeoError("cannot write " + path_ + ": it names a directory");
  remove_stale_private_directories(parent_of(path_));
  directory_ = std::make_unique<PrivateDirectory>(parent_of(path_), path_);
  temporary_ = joined(directory_->path(), name_);
  hold(directory_->path());
}

AtomicOutput::~AtomicOutput() {
  let_go(directory_->path());
  directory_.reset();
}

void AtomicOutput::commit() {
  if (const std::optional<std::string> failure = watch_.first()) throw GeoError("cannot write " + path_ + ": " + *failure);
  std::vector<Move> moves;
  for (const std::string &entry : directory_->entries())
    if (sidecar_of(entry, name_)) moves.push_back({joined(directory_->path(), entry), joined(parent_of(path_), entry), "", false});
  for (const Move &move : moves) refuse_overwrite({fs::path(move.to)}, inputs_);
  moves.push_back({temporary_, path_, "", false});  // the output last, as on Linux
  move_into_place(moves);
}

// A previous sidecar is kept as a hard link in the private directory while
// the new ones go in, so that a move that fails can undo those before it.
void AtomicOutput::move_into_place(std::vector<Move> &moves) {
  for (std::size_t k = 0; k < moves.size(); ++k) {
    Move &move = moves[k];
    if (k + 1 < moves.size()) {
      const std::string kept = joined(directory_->path(), ".previous-" + std::to_string(k));
      if (CreateHardLinkW(wide_of(kept).c_str(), wide_of(move.to).c_str(), nullptr) != 0)
        move.previous = kept;
      else
        move.replaced = GetLastError() != ERROR_FILE_NOT_FOUND;
    }
    if (!move_over(move.from, move.to)) {
      const std::string why = last_error();
      put_back(moves, k);
      throw GeoError("cannot rename " + move.from + " to " + move.to + ": " + why);
    }
  }
}

void AtomicOutput::put_back(const std::vector<Move> &moves, std::size_t moved) {
  for (std::size_t k = 0; k < moved; ++k) {
    const Move &move = moves[k];
    if (!move.previous.empty())
      move_over(move.previous, move.to);
    else if (!move.replaced)
      DeleteFileW(wide_of(move.to).c_str());
  }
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

void write_whole(const char *driver, GDALDataset &source, const std::string &path,
                 const std::vector<std::string> &options, GDALProgressFunc progress) {
  AtomicOutput output(path);
  write_copy(driver, source, output.temporary(), options, progress, path);
  output.commit();
}
