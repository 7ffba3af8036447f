#include "atomic_output.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "gdal_support.h"

namespace fs = std::filesystem;

namespace {

// The temporary files open at this moment, where a signal handler can read
// them: fixed storage, each slot claimed, filled, then marked ready.
constexpr int slots = 16;
constexpr std::size_t longest = 4096;
enum Slot { free_slot, claimed, ready };
char names[slots][longest];
std::atomic<int> state[slots];

int claim(const std::string &name) {
  if (name.size() >= longest) return -1;
  for (int k = 0; k < slots; ++k) {
    int expected = free_slot;
    if (!state[k].compare_exchange_strong(expected, claimed)) continue;
    std::memcpy(names[k], name.c_str(), name.size() + 1);
    state[k].store(ready);
    return k;
  }
  return -1;  // not removed on a signal, but still on a failure
}

void release(int slot) {
  if (slot >= 0) state[slot].store(free_slot);
}

extern "C" void remove_and_reraise(int signal) {
  for (int k = 0; k < slots; ++k)
    if (state[k].load() == ready) unlink(names[k]);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

std::string temporary_name(const std::string &path) {
  const fs::path final_path(path);
  fs::path name = final_path.filename();
  name += ".incomplete-" + std::to_string(getpid());
  return (final_path.parent_path() / name).string();
}

}  // namespace

AtomicOutput::AtomicOutput(const std::string &path) : path_(path), temporary_(temporary_name(path)) {
  std::error_code error;
  if (fs::is_directory(path_, error)) throw GeoError(path_ + " is a directory; nothing was written");
  slot_ = claim(temporary_);
}

AtomicOutput::~AtomicOutput() {
  if (!committed_) {
    CPLPushErrorHandler(CPLQuietErrorHandler);
    VSIUnlink(temporary_.c_str());
    CPLPopErrorHandler();
  }
  release(slot_);
}

void AtomicOutput::commit() {
  if (std::rename(temporary_.c_str(), path_.c_str()) != 0)
    throw GeoError("cannot rename " + temporary_ + " to " + path_ + ": " + std::strerror(errno));
  committed_ = true;
}

void remove_outputs_on_interrupt() {
  std::signal(SIGINT, remove_and_reraise);
  std::signal(SIGTERM, remove_and_reraise);
}

void write_whole(const char *driver, GDALDataset &source, const std::string &path,
                 const std::vector<std::string> &options, GDALProgressFunc progress) {
  AtomicOutput output(path);
  write_copy(driver, source, output.temporary(), options, progress, path);
  output.commit();
}
