// The real binaries run as a user runs them: in a session of their own (no
// terminal), standard input from a file, standard output and error caught,
// with extra environment variables, limits on the size of the files they
// write and on their memory, and a way to signal them while they run.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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

class Child {
 public:
  explicit Child(const Launch &launch) : images_(launch.images) {
    const std::filesystem::path in = images_ / "stdin.txt";
    std::ofstream(in) << launch.answers;
    std::vector<char *> argv;
    for (const std::string &arg : launch.args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    const std::string out = (images_ / "stdout.txt").string(), err = (images_ / "stderr.txt").string();
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      const int fds[] = {open(in.c_str(), O_RDONLY), open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
                         open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)};
      for (int k = 0; k < 3; ++k) dup2(fds[k], k);
      setenv("DORVELUNE_IMAGES", images_.c_str(), 1);
      for (const auto &[name, value] : launch.env) setenv(name.c_str(), value.c_str(), 1);
      if (launch.file_size_limit > 0) {
        // A full disk as a writer meets it: writes beyond the limit fail.
        if (!launch.file_size_signal) ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{static_cast<rlim_t>(launch.file_size_limit), static_cast<rlim_t>(launch.file_size_limit)};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      if (launch.address_space_limit > 0) {
        const rlimit limit{static_cast<rlim_t>(launch.address_space_limit),
                           static_cast<rlim_t>(launch.address_space_limit)};
        setrlimit(RLIMIT_AS, &limit);
      }
      if (launch.stack_limit > 0) {
        const rlimit limit{static_cast<rlim_t>(launch.stack_limit), static_cast<rlim_t>(launch.stack_limit)};
        setrlimit(RLIMIT_STACK, &limit);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  void signal(int number) const { kill(pid_, number); }
  Outcome wait() const {
    int status = 0;
    rusage usage{};
    wait4(pid_, &status, 0, &usage);
    Outcome outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, text_of(images_ / "stdout.txt"),
                    text_of(images_ / "stderr.txt")};
    outcome.peak_kib = usage.ru_maxrss;
    outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return outcome;
  }

 private:
  std::filesystem::path images_;
  pid_t pid_;
};

inline Outcome run_binary(const Launch &launch) { return Child(launch).wait(); }
