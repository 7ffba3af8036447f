#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace process {

namespace {

// The test's environment with the spawn's variables added or replaced, built
// before the fork: the child of a threaded test may call only what is safe
// after fork, and setenv allocates.
std::vector<std::string> environment_of(const Spawn &spawn) {
  std::vector<std::string> entries;
  for (char **entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  for (const auto &[name, value] : spawn.environment) {
    const std::string prefix = name + "=";
    std::erase_if(entries, [&](const std::string &entry) { return entry.rfind(prefix, 0) == 0; });
    entries.push_back(prefix + value);
  }
  return entries;
}

std::vector<char *> pointers_to(std::vector<std::string> &strings) {
  std::vector<char *> pointers;
  for (std::string &s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

struct Pipe {
  int read = -1, write = -1;
};

Pipe open_pipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  return {ends[0], ends[1]};
}

void close_fd(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

bool is_pipe(const Stream &s) { return s.kind == Stream::Kind::pipe || s.kind == Stream::Kind::unread_pipe; }

// What the child puts on one of its standard descriptors; everything it
// needs is ready before the fork.
struct Connection {
  Stream::Kind kind;
  std::string path;
  int fd = -1;  // the child's end of a pipe, or the terminal
};

// In the child: `target` becomes `connection`. Only calls that are safe
// after a fork.
bool connect(int target, const Connection &connection) {
  int fd = connection.fd;
  if (connection.kind == Stream::Kind::file) {
    fd = target == 0 ? open(connection.path.c_str(), O_RDONLY)
                     : open(connection.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
  }
  if (fd == target) return fcntl(fd, F_SETFD, 0) == 0;  // dup2 would leave it closed at exec
  if (dup2(fd, target) < 0) return false;
  if (connection.kind == Stream::Kind::file) close(fd);
  return true;
}

[[noreturn]] void become_child(const Spawn &spawn, const Connection (&connections)[3], int terminal, int gate,
                               char *const *argv, char *const *envp) {
  if (terminal >= 0) {
    if (setsid() < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0) _exit(126);
  } else if (spawn.group == Group::session) {
    setsid();  // no controlling terminal: the program's pauses return at once
  } else {
    setpgid(0, 0);
  }
  // Whatever the test does with SIGPIPE for itself, the child starts with
  // the default action, as from a shell.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &default_action, nullptr);
  struct sigaction ignore_action {};
  ignore_action.sa_handler = SIG_IGN;
  for (int number : spawn.ignored_signals) sigaction(number, &ignore_action, nullptr);
  for (int k = 0; k < 3; ++k)
    if (!connect(k, connections[k])) _exit(126);
  if (!spawn.directory.empty() && chdir(spawn.directory.c_str()) != 0) _exit(126);
  if (spawn.file_size_limit > 0) {
    // A full disk as a writer meets it: writes beyond the limit fail.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (!spawn.file_size_signal) sigaction(SIGXFSZ, &ignore, nullptr);
    const rlimit limit{static_cast<rlim_t>(spawn.file_size_limit), static_cast<rlim_t>(spawn.file_size_limit)};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  if (spawn.address_space_limit > 0) {
    const rlimit limit{static_cast<rlim_t>(spawn.address_space_limit), static_cast<rlim_t>(spawn.address_space_limit)};
    setrlimit(RLIMIT_AS, &limit);
  }
  if (spawn.stack_limit > 0) {
    const rlimit limit{static_cast<rlim_t>(spawn.stack_limit), static_cast<rlim_t>(spawn.stack_limit)};
    setrlimit(RLIMIT_STACK, &limit);
  }
  // A program that ends on a signal leaves no core file in the test's directory.
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  if (gate >= 0) {
    char byte = 0;
    if (read(gate, &byte, 1) != 1) _exit(126);
    close(gate);
  }
  execve(argv[0], argv, envp);
  _exit(127);
}

}  // namespace

Process::Process(const Spawn &spawn) : input_text_(spawn.input) {
  if (spawn.args.empty()) throw std::invalid_argument("no program to run");
  if (spawn.in.kind == Stream::Kind::unread_pipe) throw std::invalid_argument("standard input cannot be unread");
  std::vector<std::string> args = spawn.args, environment = environment_of(spawn);
  const std::vector<char *> argv = pointers_to(args), envp = pointers_to(environment);

  const Stream *streams[3] = {&spawn.in, &spawn.out, &spawn.err};
  int slave = -1;
  if (std::any_of(std::begin(streams), std::end(streams),
                  [](const Stream *s) { return s->kind == Stream::Kind::terminal; })) {
    if (openpty(&terminal_, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    fcntl(terminal_, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
  }
  Pipe pipes[3];
  Connection connections[3];
  for (int k = 0; k < 3; ++k) {
    connections[k] = {streams[k]->kind, streams[k]->path.string()};
    if (is_pipe(*streams[k])) {
      pipes[k] = open_pipe();
      connections[k].fd = k == 0 ? pipes[k].read : pipes[k].write;
    } else if (streams[k]->kind == Stream::Kind::terminal) {
      connections[k].fd = slave;
    }
  }

  Pipe gate;
  if (spawn.held) gate = open_pipe();

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) become_child(spawn, connections, slave, gate.read, argv.data(), envp.data());
  close_fd(gate.read);
  gate_ = gate.write;
  // Both sides set the group, so that it exists before either goes on.
  if (spawn.group == Group::process_group && slave < 0) setpgid(pid_, pid_);

  // The parent keeps only its own ends; the terminal's other side is the
  // child's alone, so that the terminal hangs up when the child ends.
  close_fd(slave);
  close_fd(pipes[0].read);
  close_fd(pipes[1].write);
  close_fd(pipes[2].write);
  input_ = pipes[0].write;
  out_ = pipes[1].read;
  err_ = pipes[2].read;
  if (spawn.out.kind == Stream::Kind::unread_pipe) close_fd(out_);
  if (input_ >= 0) {
    if (input_text_.empty()) {
      close_fd(input_);
    } else {
      fcntl(input_, F_SETFL, O_NONBLOCK);
      // A child that leaves before reading all its input must not end the test.
      std::signal(SIGPIPE, SIG_IGN);
    }
  }
  if (spawn.timeout) deadline_ = std::chrono::steady_clock::now() + *spawn.timeout;
}

void Process::release() {
  if (gate_ < 0) return;
  const char byte = 1;
  if (write(gate_, &byte, 1) != 1) throw std::runtime_error("the held child is gone");
  close_fd(gate_);
}

Process::~Process() {
  close_fd(gate_);
  if (!reaped_) {
    if (kill(-pid_, SIGKILL) != 0) kill(pid_, SIGKILL);
    reap(0);
  }
  close_fd(input_);
  close_fd(out_);
  close_fd(err_);
  close_fd(terminal_);
}

void Process::signal(int number) const {
  if (!reaped_) kill(pid_, number);
}

bool Process::running() {
  if (!reaped_) reap(WNOHANG);
  return !reaped_;
}

void Process::reap(int options) {
  int status = 0;
  rusage usage{};
  pid_t got;
  do {
    got = wait4(pid_, &status, options, &usage);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return;
  reaped_ = true;
  if (got < 0) return;
  exit_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  exit_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  exit_.peak_kib = usage.ru_maxrss;
}

// One round of feeding the input and reading the outputs, waiting at most
// `timeout_ms` for any of them to be ready (-1: as long as it takes).
void Process::collect(int timeout_ms) {
  pollfd fds[3] = {{input_, POLLOUT, 0}, {out_, POLLIN, 0}, {err_, POLLIN, 0}};
  if (poll(fds, 3, timeout_ms) <= 0) return;
  if (input_ >= 0 && fds[0].revents != 0) {
    const ssize_t put = write(input_, input_text_.data() + sent_, input_text_.size() - sent_);
    if (put > 0) sent_ += static_cast<std::size_t>(put);
    if (put < 0 && errno != EAGAIN) sent_ = input_text_.size();  // the child has closed its input
    if (sent_ == input_text_.size()) close_fd(input_);
  }
  std::string *texts[3] = {nullptr, &exit_.out, &exit_.err};
  int *ends[3] = {nullptr, &out_, &err_};
  for (int k = 1; k < 3; ++k) {
    if (*ends[k] < 0 || fds[k].revents == 0) continue;
    char buffer[65536];
    const ssize_t got = read(*ends[k], buffer, sizeof buffer);
    if (got > 0)
      texts[k]->append(buffer, static_cast<std::size_t>(got));
    else if (got == 0 || errno != EINTR)
      close_fd(*ends[k]);
  }
}

Exit Process::wait() {
  release();
  using namespace std::chrono;
  while (!reaped_) {
    int timeout_ms = -1;
    if (deadline_) {
      const auto left = duration_cast<milliseconds>(*deadline_ - steady_clock::now()).count();
      if (left <= 0) {
        if (kill(-pid_, SIGKILL) != 0) kill(pid_, SIGKILL);
        reap(0);
        exit_.timed_out = true;
        break;
      }
      timeout_ms = static_cast<int>(std::min<long long>(left, 10));
    }
    if (input_ >= 0 || out_ >= 0 || err_ >= 0) {
      collect(timeout_ms);
    } else if (deadline_) {
      reap(WNOHANG);
      if (!reaped_) std::this_thread::sleep_for(milliseconds(timeout_ms));
    } else {
      reap(0);
    }
  }
  // Whatever the child's own children still write is not its output.
  close_fd(input_);
  close_fd(out_);
  close_fd(err_);
  return exit_;
}

}  // namespace process
