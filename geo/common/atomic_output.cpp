#include "atomic_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "console_line.h"

namespace fs = std::filesystem;

namespace {

// The temporary files open at this moment, where a signal handler can read
// them: fixed storage, each slot claimed, filled, then marked ready.
constexpr int slots = 16;
constexpr std::size_t longest = 4096;
enum Slot { free_slot, claimed, ready };
char files[slots][longest];
char directories[slots][longest];
std::atomic<int> state[slots];

int claim(const std::string &file, const std::string &directory) {
  if (file.size() >= longest) return -1;
  for (int k = 0; k < slots; ++k) {
    int expected = free_slot;
    if (!state[k].compare_exchange_strong(expected, claimed)) continue;
    std::memcpy(files[k], file.c_str(), file.size() + 1);
    std::memcpy(directories[k], directory.c_str(), directory.size() + 1);
    state[k].store(ready);
    return k;
  }
  return -1;  // not removed on a signal, but still on a failure
}

void release(int slot) {
  if (slot >= 0) state[slot].store(free_slot);
}

// What a signal handler says, made beforehand: it may not format text.
char messages[NSIG][48];
std::atomic<bool> quiet_signals{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read by signal handlers");

extern "C" void remove_and_reraise(int signal) {
  for (int k = 0; k < slots; ++k)
    if (state[k].load() == ready) {
      unlink(files[k]);
      rmdir(directories[k]);
    }
  if (!quiet_signals.load()) {
    if (progress_mid_line() && write(STDERR_FILENO, "\n", 1) < 0) {
    }
    if (write(STDERR_FILENO, messages[signal], std::strlen(messages[signal])) < 0) {
    }
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  sigaddset(&unblocked, signal);
  pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr);
  raise(signal);
}

// The signals whose default is to end the process. Those of a fault in the
// program (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS) are left to
// debuggers and sanitizers.
struct Named {
  int signal;
  const char *name;
};
constexpr Named ending[] = {{SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"},
                            {SIGABRT, "SIGABRT"},     {SIGUSR1, "SIGUSR1"},     {SIGUSR2, "SIGUSR2"},
                            {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"},
                            {SIGSTKFLT, "SIGSTKFLT"}, {SIGXCPU, "SIGXCPU"},     {SIGXFSZ, "SIGXFSZ"},
                            {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},     {SIGIO, "SIGIO"},
                            {SIGPWR, "SIGPWR"}};

void catch_signal(int signal, const std::string &name) {
  struct sigaction current {};
  if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
  std::snprintf(messages[signal], sizeof messages[signal], "dorvelune-geo: stopped by %s\n", name.c_str());
  struct sigaction caught {};
  caught.sa_handler = remove_and_reraise;
  sigemptyset(&caught.sa_mask);
  sigaction(signal, &caught, nullptr);
}

const std::string prefix = ".dorvelune-";

// The process of a private directory ".dorvelune-PID-XXXXXX", or 0.
pid_t owner_of(const std::string &name) {
  if (name.rfind(prefix, 0) != 0) return 0;
  const std::size_t dash = name.find('-', prefix.size());
  if (dash == std::string::npos || dash == prefix.size() || name.size() != dash + 7) return 0;
  pid_t pid = 0;
  for (std::size_t k = prefix.size(); k < dash; ++k) {
    if (name[k] < '0' || name[k] > '9' || pid > 100000000) return 0;
    pid = pid * 10 + (name[k] - '0');
  }
  return pid;
}

// A process that no longer runs anywhere this one can see.
bool gone(pid_t pid) { return pid > 0 && pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH; }

// The temporary file of `name` that a killed run left in its private
// directory, and the directory, when both are this user's: descriptors,
// not names, so that no link leads the removal elsewhere.
void remove_left_directory(int parent, const std::string &entry, const std::string &name) {
  const int directory = openat(parent, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory < 0) return;
  struct stat status {};
  struct stat file {};
  if (fstat(directory, &status) == 0 && status.st_uid == geteuid() &&
      fstatat(directory, name.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(file.st_mode) &&
      unlinkat(directory, name.c_str(), 0) == 0)
    unlinkat(parent, entry.c_str(), AT_REMOVEDIR);
  close(directory);
}

// Earlier versions wrote "NAME.incomplete-PID" beside the output itself.
void remove_left_file(int parent, const std::string &entry, const std::string &name) {
  const std::string old = name + ".incomplete-";
  if (entry.rfind(old, 0) != 0 || entry.size() == old.size()) return;
  pid_t pid = 0;
  for (std::size_t k = old.size(); k < entry.size(); ++k) {
    if (entry[k] < '0' || entry[k] > '9' || pid > 100000000) return;
    pid = pid * 10 + (entry[k] - '0');
  }
  struct stat status {};
  if (gone(pid) && fstatat(parent, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
      status.st_uid == geteuid())
    unlinkat(parent, entry.c_str(), 0);
}

// What runs killed while writing this same output left beside it.
void remove_left_behind(const std::string &directory, const std::string &name) {
  DIR *listing = opendir(directory.c_str());
  if (listing == nullptr) return;
  std::vector<std::string> entries;
  while (const dirent *entry = readdir(listing)) entries.emplace_back(entry->d_name);
  for (const std::string &entry : entries) {
    if (gone(owner_of(entry)))
      remove_left_directory(dirfd(listing), entry, name);
    else
      remove_left_file(dirfd(listing), entry, name);
  }
  closedir(listing);
}

std::string parent_of(const std::string &path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

std::string private_directory(const std::string &path) {
  std::string name = (fs::path(parent_of(path)) / (prefix + std::to_string(getpid()) + "-XXXXXX")).string();
  if (mkdtemp(name.data()) == nullptr) throw GeoError("cannot write " + path + ": " + std::strerror(errno));
  return name;
}

}  // namespace

void check_output(const std::string &path) {
  if (path.empty()) throw GeoError("the output name is empty");
  if (path.rfind("/vsi", 0) == 0)
    throw GeoError(path + " is a GDAL virtual file, not a file of the file system; nothing was written");
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return;  // none yet, or a dangling link, which the rename replaces
  if (S_ISDIR(status.st_mode)) throw GeoError(path + " is a directory; nothing was written");
  if (!S_ISREG(status.st_mode)) throw GeoError(path + " is not a regular file; nothing was written");
}

AtomicOutput::AtomicOutput(const std::string &path, const FailureWatch &watch) : path_(path), watch_(watch) {
  check_output(path_);
  const std::string name = fs::path(path_).filename().string();
  if (name.empty()) throw GeoError("cannot write " + path_ + ": " + std::strerror(EISDIR));
  remove_left_behind(parent_of(path_), name);
  directory_ = private_directory(path_);
  temporary_ = (fs::path(directory_) / name).string();
  slot_ = claim(temporary_, directory_);
}

AtomicOutput::~AtomicOutput() {
  std::error_code error;
  fs::remove_all(directory_, error);  // the file, and whatever else GDAL made beside it
  release(slot_);
}

void AtomicOutput::commit() {
  if (const std::optional<std::string> failure = watch_.first()) throw GeoError("cannot write " + path_ + ": " + *failure);
  if (std::rename(temporary_.c_str(), path_.c_str()) != 0)
    throw GeoError("cannot rename " + temporary_ + " to " + path_ + ": " + std::strerror(errno));
  committed_ = true;
}

void remove_outputs_on_signals(bool quiet) {
  quiet_signals.store(quiet);
  for (const Named &named : ending) catch_signal(named.signal, named.name);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
    catch_signal(signal, "SIGRTMIN+" + std::to_string(signal - SIGRTMIN));
}

void stop_reporting_signals() { quiet_signals.store(true); }

void write_whole(const char *driver, GDALDataset &source, const std::string &path,
                 const std::vector<std::string> &options, GDALProgressFunc progress) {
  AtomicOutput output(path);
  write_copy(driver, source, output.temporary(), options, progress, path);
  output.commit();
}
