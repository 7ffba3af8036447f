// Starting a real program from a test as a user starts it, and collecting how
// it ended: the one place where the C++ tests create a child process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace process {

// Where one of the child's standard streams is connected.
struct Stream {
  enum class Kind {
    pipe,         // standard input: the spawn's input text; output: collected
    unread_pipe,  // output only: a pipe whose reader has gone before the child writes
    file,         // standard input: read from `path`; output: `path` created or emptied
    terminal,     // the child's controlling terminal, a new pseudo-terminal
  };
  Kind kind = Kind::pipe;
  std::filesystem::path path;

  static Stream pipe() { return {}; }
  static Stream unread_pipe() { return {Kind::unread_pipe, {}}; }
  static Stream file(std::filesystem::path path) { return {Kind::file, std::move(path)}; }
  static Stream terminal() { return {Kind::terminal, {}}; }
};

// A program with no terminal of its own runs in a new session, as under cron
// or a pipeline; a job that forks helpers (mpirun) in a process group of its
// own, so that a timeout ends them all. A child on a terminal always has a
// session of its own, which that terminal controls.
enum class Group { session, process_group };

struct Spawn {
  std::vector<std::string> args;  // args[0] is the program's path
  Stream in, out, err;
  std::string input;  // written to a standard input that is a pipe, which is then closed
  std::vector<std::pair<std::string, std::string>> environment;  // added to the test's, in this order
  std::filesystem::path directory;                                // working directory; empty: the test's
  Group group = Group::session;
  long file_size_limit = 0;  // bytes, 0 for none: writes beyond it fail as on a full disk
  bool file_size_signal = false;  // a write beyond the limit raises SIGXFSZ instead of failing
  long address_space_limit = 0;   // bytes of virtual memory (ulimit -v), 0 for none
  long stack_limit = 0;           // bytes, also each new thread's stack size; 0: as it is
  std::optional<std::chrono::milliseconds> timeout;  // then the whole group is killed
  // The child waits before it executes the program until release(): its
  // process id is known to the test before the program can use it.
  bool held = false;
  // Signals the program starts with ignored, as under nohup.
  std::vector<int> ignored_signals;
};

struct Exit {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  int signal = 0;   // the signal that ended it
  bool timed_out = false;
  std::string out;  // what it wrote to standard output and error, when they are pipes
  std::string err;
  long peak_kib = 0;  // its peak resident memory

  bool exited() const { return status >= 0; }
};

class Process {
 public:
  explicit Process(const Spawn &spawn);
  // A child that has not been waited for is killed with its group.
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  pid_t pid() const { return pid_; }
  // The terminal's controlling side, for a spawn with a terminal stream.
  int terminal() const { return terminal_; }
  void signal(int number) const;
  // Lets a held child execute its program.
  void release();
  // Whether the child is still running; one that has ended is reaped, and
  // wait() then returns how it ended.
  bool running();
  // Feeds the input, collects the output pipes and waits for the end (or the
  // timeout).
  Exit wait();

 private:
  void collect(int timeout_ms);
  void reap(int options);

  pid_t pid_ = -1;
  int input_ = -1, out_ = -1, err_ = -1, terminal_ = -1, gate_ = -1;
  std::string input_text_;
  std::size_t sent_ = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool reaped_ = false;
  Exit exit_;
};

inline Exit run(const Spawn &spawn) { return Process(spawn).wait(); }

}  // namespace process
