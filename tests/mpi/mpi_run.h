// Runs a program under mpirun as a user would, with what OpenMPI needs in
// a test: CI runs as root; more ranks than cores; no single-copy transfers
// between ranks, which containers without ptrace permission refuse. A job
// that has not ended after a minute is killed and reported as hung.
//
// Under AddressSanitizer the ranks do not look for leaks: OpenMPI leaves
// its own allocations behind at exit, in plugins it has already unloaded,
// where no suppression by name can reach them.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct MpiOutcome {
  int status = -1;  // the exit status of mpirun; -1 when the job hung
  std::string out;
  std::string err;
};

inline std::string text_of(const std::filesystem::path &path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `args` with its console streams in `scratch`, a directory of the
// test's own, and `environment` added to the test's.
inline MpiOutcome run_program(std::vector<std::string> args, const std::filesystem::path &scratch,
                              const std::vector<std::pair<std::string, std::string>> &environment = {}) {
  std::vector<char *> argv;
  for (std::string &arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::filesystem::path out = scratch / "console-stdout.txt", err = scratch / "console-stderr.txt";
  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    const int fds[] = {open("/dev/null", O_RDONLY), open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
                       open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)};
    for (int k = 0; k < 3; ++k) dup2(fds[k], k);
    setenv("OMPI_ALLOW_RUN_AS_ROOT", "1", 1);
    setenv("OMPI_ALLOW_RUN_AS_ROOT_CONFIRM", "1", 1);
    setenv("OMPI_MCA_btl_vader_single_copy_mechanism", "none", 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    for (const auto &[name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  setpgid(child, child);
  MpiOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int status = 0;
  bool hung = false;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-child, SIGKILL);
      waitpid(child, &status, 0);
      hung = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!hung) outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.out = text_of(out);
  outcome.err = text_of(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return outcome;
}

// `program` as the ranks of a job under mpirun.
inline std::vector<std::string> under_mpirun(int ranks, const std::vector<std::string> &program) {
  std::vector<std::string> args = {DORVELUNE_MPIEXEC, "-q", "--oversubscribe", "--bind-to", "none", "-np",
                                   std::to_string(ranks)};
  args.insert(args.end(), program.begin(), program.end());
  return args;
}

inline MpiOutcome run_mpi(int ranks, const std::vector<std::string> &program, const std::filesystem::path &scratch,
                          const std::vector<std::pair<std::string, std::string>> &environment = {}) {
  return run_program(under_mpirun(ranks, program), scratch, environment);
}
