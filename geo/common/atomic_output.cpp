#include "atomic_output.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>

#include "console_line.h"
#include "private_directory.h"
#include "site.h"

namespace fs = std::filesystem;

namespace {

// The private directories open at this moment, where a signal handler can
// read them: fixed storage, each slot claimed, filled, then marked ready.
constexpr int slots = 16;
constexpr std::size_t longest = 4096;
enum Slot { free_slot, claimed, ready };
char directories[slots][longest];
int descriptors[slots];
std::atomic<int> state[slots];

int claim(const PrivateDirectory &directory) {
  if (directory.path().size() >= longest) return -1;
  for (int k = 0; k < slots; ++k) {
    int expected = free_slot;
    if (!state[k].compare_exchange_strong(expected, claimed)) continue;
    std::memcpy(directories[k], directory.path().c_str(), directory.path().size() + 1);
    descriptors[k] = directory.descriptor();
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

// While a private directory is made or removed, or an output moved into
// place (`busy`), a signal waits in `held` until that is done; once one has
// come (`ending`), no other starts.
std::atomic<int> busy{0};
std::atomic<int> held{0};
std::atomic<bool> ending{false};
static_assert(std::atomic<int>::is_always_lock_free, "read by signal handlers");

void remove_and_reraise(int signal) {
  for (int k = 0; k < slots; ++k)
    if (state[k].load() == ready) remove_private_directory(descriptors[k], directories[k]);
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

// The signal is held before `busy` is read, and a stretch ends before it
// takes the signal held: whichever comes last takes it, and only one does.
extern "C" void on_ending_signal(int signal) {
  ending.store(true);
  held.store(signal);
  if (busy.load() > 0) return;  // the stretch under way takes it as it ends
  if (const int taken = held.exchange(0)) remove_and_reraise(taken);
}

void leave_stretch() {
  if (busy.fetch_sub(1) == 1)
    if (const int signal = held.exchange(0)) remove_and_reraise(signal);
}

// A stretch during which a signal waits; one that came before it ends the
// process, which then only waits for its end.
class SignalsWait {
 public:
  SignalsWait() {
    busy.fetch_add(1);
    if (ending.load()) {
      leave_stretch();
      for (;;) pause();
    }
  }
  ~SignalsWait() { leave_stretch(); }
  SignalsWait(const SignalsWait &) = delete;
  SignalsWait &operator=(const SignalsWait &) = delete;
};

// The signals whose default is to end the process. Those of a fault in the
// program (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS) are left to
// debuggers and sanitizers.
struct Named {
  int signal;
  const char *name;
};
constexpr Named ending_signals[] = {{SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},
                                    {SIGABRT, "SIGABRT"},     {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"},
                                    {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},
                                    {SIGSTKFLT, "SIGSTKFLT"}, {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
                                    {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGIO, "SIGIO"},
                                    {SIGPWR, "SIGPWR"}};

void catch_signal(int signal, const std::string &name) {
  struct sigaction current {};
  if (sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
  std::snprintf(messages[signal], sizeof messages[signal], "dorvelune-geo: stopped by %s\n", name.c_str());
  struct sigaction caught {};
  caught.sa_handler = on_ending_signal;
  // A handler that returns (the signal held) lets the interrupted call go on.
  caught.sa_flags = SA_RESTART;
  sigemptyset(&caught.sa_mask);
  sigaction(signal, &caught, nullptr);
}

// A process that no longer runs anywhere this one can see.
bool gone(pid_t pid) { return pid > 0 && pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH; }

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

// What runs that no longer run left beside the output: their private
// directories, whatever they hold, and an earlier version's temporary file
// of this same output.
void remove_left_behind(const std::string &directory, const std::string &name) {
  remove_stale_private_directories(directory);
  DIR *listing = opendir(directory.c_str());
  if (listing == nullptr) return;
  std::vector<std::string> entries;
  while (const dirent *entry = readdir(listing)) entries.emplace_back(entry->d_name);
  for (const std::string &entry : entries) remove_left_file(dirfd(listing), entry, name);
  closedir(listing);
}

std::string parent_of(const std::string &path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

// The files GDAL wrote beside the temporary one that belong with the output:
// named after it (its world file "out.tfw" or "out.wld", "out.tif.aux.xml",
// "out.tif.msk"), never GDAL's own temporary files (".tmp").
bool sidecar_of(const std::string &entry, const std::string &name) {
  const std::size_t dot = name.rfind('.');
  const std::string stem = name.substr(0, dot == 0 ? std::string::npos : dot) + ".";
  const std::string temporary = ".tmp";
  return entry != name && entry.rfind(stem, 0) == 0 &&
         !(entry.size() >= temporary.size() && entry.compare(entry.size() - temporary.size(), temporary.size(), temporary) == 0);
}

std::string reason() { return std::strerror(errno); }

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
  name_ = fs::path(path_).filename().string();
  if (name_.empty()) throw GeoError("cannot write " + path_ + ": " + std::strerror(EISDIR));
  remove_left_behind(parent_of(path_), name_);
  const SignalsWait wait;
  directory_ = std::make_unique<PrivateDirectory>(parent_of(path_), path_);
  temporary_ = (fs::path(directory_->path()) / name_).string();
  // The private directory's name lengthens OUT's path by its own: a name
  // that the system takes for OUT may be too long inside it. Said with
  // OUT's own name, not the temporary's that GDAL would quote.
  if (temporary_.size() >= PATH_MAX) {
    directory_.reset();
    const std::size_t longest = PATH_MAX - 1 - (temporary_.size() - path_.size());
    throw GeoError("cannot write " + path_ + ": its name is too long for the private directory it is first written in (" +
                   std::to_string(path_.size()) + " characters, at most " + std::to_string(longest) + " here)");
  }
  slot_ = claim(*directory_);
}

AtomicOutput::~AtomicOutput() {
  // The slot is freed before the directory's descriptor is closed, so that
  // no handler reads another directory under that number.
  const SignalsWait wait;
  release(slot_);
  directory_.reset();  // the file, and whatever else GDAL made beside it
}

void AtomicOutput::commit() {
  if (const std::optional<std::string> failure = watch_.first()) throw GeoError("cannot write " + path_ + ": " + *failure);
  std::vector<Move> moves;
  for (const std::string &entry : directory_->entries())
    if (sidecar_of(entry, name_))
      moves.push_back({(fs::path(directory_->path()) / entry).string(), (fs::path(path_).parent_path() / entry).string(), "", false});
  for (const Move &move : moves) refuse_overwrite({move.to}, inputs_);
  moves.push_back({temporary_, path_, "", false});  // the output last: a sidecar that cannot go leaves the previous one
  const SignalsWait wait;
  move_into_place(moves);
}

// Each previous sidecar is kept as a hard link in the private directory
// while the new ones go in, so that a move that fails can undo those before
// it. (Where the file system has no hard links, a sidecar replaced stays.)
void AtomicOutput::move_into_place(std::vector<Move> &moves) {
  for (std::size_t k = 0; k < moves.size(); ++k) {
    Move &move = moves[k];
    const bool last = k + 1 == moves.size();
    if (!last) {
      const std::string kept = (fs::path(directory_->path()) / (".previous-" + std::to_string(k))).string();
      if (link(move.to.c_str(), kept.c_str()) == 0)
        move.previous = kept;
      else
        move.replaced = errno != ENOENT;
    }
    if (std::rename(move.from.c_str(), move.to.c_str()) != 0) {
      const std::string why = reason();
      put_back(moves, k);
      throw GeoError("cannot rename " + move.from + " to " + move.to + ": " + why);
    }
  }
}

void AtomicOutput::put_back(const std::vector<Move> &moves, std::size_t moved) {
  for (std::size_t k = 0; k < moved; ++k) {
    const Move &move = moves[k];
    if (!move.previous.empty())
      std::rename(move.previous.c_str(), move.to.c_str());
    else if (!move.replaced)
      unlink(move.to.c_str());
  }
}

void stop_point(const char *point) {
  static const char *const wanted = std::getenv("DORVELUNE_GEO_TEST_STOP");
  static std::atomic<bool> stopped{false};
  if (wanted != nullptr && std::strcmp(wanted, point) == 0 && !stopped.exchange(true)) raise(SIGSTOP);
}

void remove_outputs_on_signals(bool quiet) {
  quiet_signals.store(quiet);
  for (const Named &named : ending_signals) catch_signal(named.signal, named.name);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
    catch_signal(signal, "SIGRTMIN+" + std::to_string(signal - SIGRTMIN));
}

void stop_reporting_signals() { quiet_signals.store(true); }

void remove_outputs_now() noexcept {
  ending.store(true);  // no signal handler starts removing as well
  for (int k = 0; k < slots; ++k)
    if (state[k].load() == ready) remove_private_directory(descriptors[k], directories[k]);
}

void end_now(const char *reason) noexcept {
  // Other threads may run out of memory at the same moment: the first one
  // ends the process, the others wait for that.
  static std::atomic<bool> ended{false};
  if (ended.exchange(true))
    for (;;) pause();
  remove_outputs_now();
  if (progress_mid_line() && write(STDERR_FILENO, "\n", 1) < 0) {
  }
  const char *parts[] = {"dorvelune-geo: ", reason, "\n"};
  for (const char *part : parts)
    if (write(STDERR_FILENO, part, std::strlen(part)) < 0) {
    }
  _exit(1);
}

void write_whole(const char *driver, GDALDataset &source, const std::string &path,
                 const std::vector<std::string> &options, GDALProgressFunc progress) {
  AtomicOutput output(path);
  write_copy(driver, source, output.temporary(), options, progress, path);
  output.commit();
}
