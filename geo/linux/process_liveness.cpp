// Processes on Linux: /proc's state and start time, kill(0) where /proc
// cannot be read.
#include "common/process_liveness.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The state and start time of a process, from /proc.
bool read_stat(long pid, char &state, unsigned long long &start) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  char text[2048];
  const ssize_t got = read(file, text, sizeof text - 1);
  close(file);
  if (got <= 0) return false;
  text[got] = '\0';
  // After the command's name, which may hold anything, in parentheses.
  const char *field = std::strrchr(text, ')');
  if (field == nullptr || field[1] != ' ') return false;
  state = field[2];
  // The start time is the 22nd field; the state is the 3rd.
  for (int k = 3; k <= 22; ++k) {
    field = std::strchr(field + 1, ' ');
    if (field == nullptr) return false;
  }
  start = std::strtoull(field + 1, nullptr, 10);
  return true;
}

}  // namespace

long this_process_id() { return static_cast<long>(getpid()); }

unsigned long long start_time_of(long pid) {
  char state = 0;
  unsigned long long start = 0;
  return read_stat(pid, state, start) ? start : 0;
}

// Without /proc (or another user's process), kill(0) still tells one that is gone.
ProcessLife life_of(long pid) {
  char state = 0;
  unsigned long long start = 0;
  if (read_stat(pid, state, start)) {
    if (state == 'Z' || state == 'X') return {Liveness::gone, 0};  // ended, not yet reaped
    return {Liveness::running, start};
  }
  return {process_gone(pid) ? Liveness::gone : Liveness::unknown, 0};
}

bool process_gone(long pid) { return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }
