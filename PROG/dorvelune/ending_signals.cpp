#include "ending_signals.h"

#ifdef _WIN32

// The Windows console's Ctrl+C is left as it is.
unsigned catch_ending_signals() { return 0; }
void release_ending_signals(unsigned) {}
void prepare_removal_on_signal(const std::string &, const std::string &) {}
void remove_on_signal(bool) {}

#else

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

constexpr int ending[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGALRM,  SIGUSR1,
                          SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};
constexpr int ending_count = sizeof ending / sizeof ending[0];

// What the handler needs, in fixed storage: it may only read memory and
// make the system's async-signal-safe calls.
constexpr std::size_t longest = 4096;
char raster_path[longest];
char descr_path[longest];
char removed_message[3 * longest];
std::size_t removed_message_length = 0;
bool paths_ready = false;

// none: nothing to remove; creating: the result files are being created, and
// a signal waits in `held`; armed: a signal removes them; ending: a handler
// is ending the process, and a signal on another thread leaves it to it.
enum Phase : int { none, creating, armed, ending_now };
std::atomic<int> phase{none};
std::atomic<int> held{0};

std::atomic<int> terminal_fd{-1};
termios terminal_modes;

static_assert(std::atomic<int>::is_always_lock_free, "read by signal handlers");

[[noreturn]] void end_process(int number) {
  const int fd = terminal_fd.load();
  if (fd >= 0) tcsetattr(fd, TCSANOW, &terminal_modes);
  if (phase.exchange(ending_now) == armed) {
    unlink(raster_path);
    unlink(descr_path);
    if (write(STDERR_FILENO, removed_message, removed_message_length) < 0) {
    }
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(number, &fallback, nullptr);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  sigaddset(&unblocked, number);
  pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr);
  raise(number);
  _exit(128 + number);  // not reached: the default action of each of these signals ends the process
}

// A signal held while the files are created is taken up by whichever of the
// handler and remove_on_signal sees the phase change first.
extern "C" void end_on_signal(int number) {
  const int now = phase.load();
  if (now == ending_now) return;
  if (now == creating) {
    held.store(number);
    if (phase.load() == creating) return;
    const int taken = held.exchange(0);
    if (taken == 0) return;
    number = taken;
  }
  end_process(number);
}

}  // namespace

unsigned catch_ending_signals() {
  struct sigaction handler {};
  handler.sa_handler = end_on_signal;
  handler.sa_flags = SA_RESTART;
  sigemptyset(&handler.sa_mask);
  for (int number : ending) sigaddset(&handler.sa_mask, number);
  unsigned caught = 0;
  for (int k = 0; k < ending_count; ++k) {
    struct sigaction current {};
    if (sigaction(ending[k], nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
        current.sa_handler != SIG_DFL)
      continue;
    if (sigaction(ending[k], &handler, nullptr) == 0) caught |= 1u << k;
  }
  return caught;
}

void release_ending_signals(unsigned caught) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  for (int k = 0; k < ending_count; ++k)
    if ((caught & 1u << k) != 0) sigaction(ending[k], &fallback, nullptr);
}

void prepare_removal_on_signal(const std::string &raster, const std::string &descr) {
  phase.store(none);
  // A path that long cannot be created: there is nothing to remove.
  paths_ready = raster.size() < longest && descr.size() < longest;
  if (!paths_ready) return;
  std::memcpy(raster_path, raster.c_str(), raster.size() + 1);
  std::memcpy(descr_path, descr.c_str(), descr.size() + 1);
  const int length = std::snprintf(removed_message, sizeof removed_message,
                                    "dorvelune: the result files %s and %s were removed\n", raster_path, descr_path);
  removed_message_length = std::min(static_cast<std::size_t>(std::max(length, 0)), sizeof removed_message - 1);
  phase.store(creating);
}

void remove_on_signal(bool remove) {
  phase.store(remove && paths_ready ? armed : none);
  if (const int number = held.exchange(0)) end_process(number);
}

void terminal_held(int fd, const termios &modes) {
  terminal_modes = modes;
  terminal_fd.store(fd);
}

void terminal_released() { terminal_fd.store(-1); }

#endif
