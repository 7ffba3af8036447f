// The real binaries run as a user runs them: in a session of their own (no
// terminal), standard input from a file, standard output and error caught,
// with extra environment variables, limits on the size of the files they
// write and on their memory, and a way to signal them while they run.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

struct Outcome {
  int status;  // exit status, or -1 when a signal ended the child
  std::string out;
  std::string err;
  long peak_kib = 0;  // the child's peak resident memory
  int signal = 0;
};

struct Launch {
  std::vector<std::string> args;
  std::filesystem::path images;  // DORVELUNE_IMAGES, and where the streams go
  std::string answers;
  std::map<std::string, std::string> env;
  long file_size_limit = 0;  // bytes; 0: none
  bool file_size_signal = false;  // a write beyond the limit raises SIGXFSZ instead of failing
  long address_space_limit = 0;   // bytes of virtual memory (ulimit -v); 0: none
  long stack_limit = 0;           // bytes; also each new thread's stack size; 0: as it is
};

inline std::string text_of(const std::filesystem::path &path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The answers are a file, as from a redirection; both output streams are
// files beside them, so that a child left running never blocks on them.
inline process::Spawn spawn_of(const Launch &launch) {
  const std::filesystem::path in = launch.images / "stdin.txt";
  std::ofstream(in) << launch.answers;
  process::Spawn spawn;
  spawn.args = launch.args;
  spawn.in = process::Stream::file(in);
  spawn.out = process::Stream::file(launch.images / "stdout.txt");
  spawn.err = process::Stream::file(launch.images / "stderr.txt");
  spawn.environment = {{"DORVELUNE_IMAGES", launch.images.string()}};
  spawn.environment.insert(spawn.environment.end(), launch.env.begin(), launch.env.end());
  spawn.file_size_limit = launch.file_size_limit;
  spawn.file_size_signal = launch.file_size_signal;
  spawn.address_space_limit = launch.address_space_limit;
  spawn.stack_limit = launch.stack_limit;
  return spawn;
}

class Child {
 public:
  explicit Child(const Launch &launch) : images_(launch.images), process_(spawn_of(launch)) {}
  void signal(int number) const { process_.signal(number); }
  Outcome wait() {
    const process::Exit exit = process_.wait();
    Outcome outcome{exit.status, text_of(images_ / "stdout.txt"), text_of(images_ / "stderr.txt")};
    outcome.peak_kib = exit.peak_kib;
    outcome.signal = exit.signal;
    return outcome;
  }

 private:
  std::filesystem::path images_;
  process::Process process_;
};

inline Outcome run_binary(const Launch &launch) { return Child(launch).wait(); }

// A process's state letter and parent, from /proc.
struct ProcessState {
  char state = 0;
  pid_t parent = 0;
};

inline ProcessState state_of(pid_t pid) {
  std::FILE *stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (stat == nullptr) return {};
  char text[1024] = {};
  const std::size_t got = std::fread(text, 1, sizeof text - 1, stat);
  std::fclose(stat);
  const char *end = std::strrchr(text, ')');
  if (got == 0 || end == nullptr || end[1] != ' ') return {};
  return {end[2], static_cast<pid_t>(std::atol(end + 4))};
}

// The process under `root` (itself or a descendant: a rank under mpirun)
// that has stopped itself, or 0.
inline pid_t stopped_under(pid_t root) {
  for (const auto &entry : fs::directory_iterator("/proc")) {
    const pid_t pid = static_cast<pid_t>(std::atol(entry.path().filename().c_str()));
    if (pid <= 0 || state_of(pid).state != 'T') continue;
    for (pid_t up = pid; up > 1; up = state_of(up).parent)
      if (up == root) return pid;
  }
  return 0;
}

// Waits until the run has stopped itself at its stop point: a state
// watched, not a time guessed. The process that stopped, or 0 when the run
// ended instead.
inline pid_t until_stopped(process::Process &child) {
  for (long polls = 0; polls < 300000; ++polls) {
    if (const pid_t stopped = stopped_under(child.pid())) return stopped;
    if (!child.running()) return 0;
    usleep(500);
  }
  return 0;
}

// The signals that wait for process `pid` to take them (sent to the
// process, not to one of its threads), or 0.
inline unsigned long long pending_signals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("ShdPnd:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  return 0;
}

// Until the run ends: each of its processes stopped at its stop point is
// continued once a signal waits for it (a rank, once mpirun has passed its
// own signal on), so that it takes the signal where it stopped.
inline void continue_when_signalled(process::Process &child) {
  while (child.running()) {
    if (const pid_t stopped = stopped_under(child.pid()); stopped != 0 && pending_signals(stopped) != 0)
      kill(stopped, SIGCONT);
    usleep(20000);
  }
}

// The limit on descriptors that leaves a child exactly `spare` free below
// it: its standard streams and the descriptors of this process that stay
// open across exec take their slots, wherever their numbers lie.
inline int descriptor_limit_leaving(int spare) {
  std::vector<int> inherited = {0, 1, 2};
  for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    const int flags = fcntl(fd, F_GETFD);
    if (fd > 2 && flags >= 0 && (flags & FD_CLOEXEC) == 0) inherited.push_back(fd);
  }
  for (int limit = spare;; ++limit) {
    int taken = 0;
    for (const int fd : inherited) taken += fd < limit ? 1 : 0;
    if (limit - taken == spare) return limit;
  }
}

// A signal for a run stopped at its stop point, sent to its main thread,
// which takes it first thing when it continues: one sent to the process may
// be taken by any of its threads, and only once the run has gone on.
inline void signal_main_thread(pid_t pid, int number) { syscall(SYS_tgkill, pid, pid, number); }
