// The stops on Linux: every signal whose default ends the process. Its
// handler may take no memory and open no file: the directories it removes
// are kept in fixed storage, and a signal that comes while a directory is
// made or removed, or files are moved into place, is held until that is done.
#include "common/stop_handlers.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/atomic_output.h"
#include "common/console_line.h"
#include "common/staged_files.h"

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

void remove_open_directories() noexcept {
  for (int k = 0; k < slots; ++k)
    if (state[k].load() == ready) remove_private_directory(descriptors[k], directories[k]);
}

void remove_and_reraise(int signal) {
  remove_open_directories();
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

}  // namespace

StopsWait::StopsWait() {
  busy.fetch_add(1);
  if (ending.load()) {
    leave_stretch();
    for (;;) pause();
  }
}

StopsWait::~StopsWait() { leave_stretch(); }

int remove_on_stop(const PrivateDirectory &directory) {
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

void let_go_on_stop(const PrivateDirectory &, int registered) {
  if (registered >= 0) state[registered].store(free_slot);
}

void stop_point(const char *point) {
  static const char *const wanted = std::getenv("DORVELUNE_GEO_TEST_STOP");
  static std::atomic<bool> stopped{false};
  if (wanted == nullptr) return;
  const std::string_view name = wanted;
  const bool stops = name == point;
  const bool held = name == std::string(point) + "-held";
  if ((!stops && !held) || stopped.exchange(true)) return;
  raise(SIGSTOP);
  // Continued, a held process waits here for the signal that ends it.
  if (held)
    for (;;) pause();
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
  remove_open_directories();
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

// The staging directory being written and its files, where a signal
// handler can read them: fixed storage, claimed by one StagedFiles at a
// time (another one is still removed on a failure, not on a signal).
namespace {

constexpr int most_files = 8;
char staging_name[longest];
char file_names[most_files][longest];
std::atomic<int> file_count{0};

// free: nothing registered; claimed: the staging directory is being made,
// and a signal waits in `staging_held` until it is registered; staged: a
// signal removes the files; moving: a signal waits in `staging_held` until
// commit() has moved them all; removing: a handler is removing them.
enum Phase : int { free_phase, claimed_phase, staged_phase, moving_phase, removing_phase };
std::atomic<int> phase{free_phase};
std::atomic<int> staging_held{0};

constexpr int staging_signals[] = {SIGHUP, SIGINT,  SIGQUIT, SIGTERM,   SIGPIPE, SIGALRM,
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
  int expected = staged_phase;
  if (!phase.compare_exchange_strong(expected, removing_phase) && (expected == moving_phase || expected == claimed_phase)) {
    staging_held.store(number);
    return;
  }
  if (expected == staged_phase) remove_staged();
  pass_on(number);
}

void release() {
  phase.store(free_phase);
  if (const int number = staging_held.exchange(0)) pass_on(number);
}

}  // namespace

// A failure the process cannot return from: staged files go, as on a
// signal. Files being moved are left: their record is whole, and the next
// run finishes the move.
void remove_staged_files_now() noexcept {
  int expected = staged_phase;
  if (phase.compare_exchange_strong(expected, removing_phase)) remove_staged();
}

void remove_staged_files_on_interrupt() {
  for (int number : staging_signals) {
    struct sigaction current {};
    if (sigaction(number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    struct sigaction handler {};
    handler.sa_handler = remove_and_pass_on;
    sigemptyset(&handler.sa_mask);
    sigaction(number, &handler, &before[number]);
  }
}

StagingStops::~StagingStops() {
  if (registered_) release();
}

void StagingStops::making() {
  int expected = free_phase;
  claimed_ = phase.compare_exchange_strong(expected, claimed_phase);
  if (claimed_) file_count.store(0);
}

// The directory made (or not, when `staging` is empty): from now on a
// signal removes it, and one that came meanwhile does so at once.
void StagingStops::made(const fs::path &staging) {
  if (!claimed_) return;
  if (staging.empty() || !copy_name(staging_name, staging.string())) {
    phase.store(free_phase);
    if (const int number = staging_held.exchange(0)) pass_on(number);
    return;
  }
  staging_ = staging;
  phase.store(staged_phase);
  if (const int number = staging_held.exchange(0)) {
    phase.store(removing_phase);
    remove_staged();
    pass_on(number);
  }
  registered_ = true;
}

void StagingStops::staged(const fs::path &file) {
  const int count = file_count.load();
  if (registered_ && count < most_files && copy_name(file_names[count], file.string())) file_count.store(count + 1);
}

void StagingStops::moving() {
  if (!registered_) return;
  int expected = staged_phase;
  // A handler on another thread is removing the files and ends the process.
  if (!phase.compare_exchange_strong(expected, moving_phase))
    for (;;) pause();
  moving_ = true;
}

// A signal stays held until the staging is let go (forget(), or its end):
// a commit that failed leaves files that its end removes.
void StagingStops::moved() noexcept { moving_ = false; }

void StagingStops::forget() {
  if (!registered_) return;
  registered_ = false;
  release();
}
