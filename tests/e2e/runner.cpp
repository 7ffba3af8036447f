#include "runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

void drain(int fd, std::string &into, bool &open) {
  char buffer[65536];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  if (got > 0)
    into.append(buffer, static_cast<std::size_t>(got));
  else
    open = false;
}

// With a stdout_path, standard output goes there and the pipe for it is
// closed unread.
RunResult run_with(const std::string &answers, const std::string &images, bool reader_leaves,
                   const std::string &stdout_path) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
  const pid_t child = fork();
  if (child == 0) {
    setsid();  // no controlling terminal: the pauses return at once
    dup2(in[0], 0);
    if (stdout_path.empty()) {
      dup2(out[1], 1);
    } else {
      const int fd = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) _exit(126);
      dup2(fd, 1);
      close(fd);
    }
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    setenv("DORVELUNE_IMAGES", images.c_str(), 1);
    execl(DORVELUNE_BINARY, DORVELUNE_BINARY, static_cast<char *>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (reader_leaves) close(out[0]);
  std::signal(SIGPIPE, SIG_IGN);
  std::size_t sent = 0;
  while (sent < answers.size()) {
    const ssize_t put = write(in[1], answers.data() + sent, answers.size() - sent);
    if (put <= 0) break;
    sent += static_cast<std::size_t>(put);
  }
  close(in[1]);

  RunResult run;
  bool out_open = !reader_leaves;
  bool err_open = true;
  while (out_open || err_open) {
    pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
    poll(fds, 2, -1);
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP))) drain(out[0], run.out, out_open);
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP))) drain(err[0], run.err, err_open);
  }
  if (!reader_leaves) close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

}  // namespace

RunResult run_program(const std::string &answers, const std::string &images, bool reader_leaves) {
  return run_with(answers, images, reader_leaves, "");
}

RunResult run_program_writing_to(const std::string &answers, const std::string &images,
                                 const std::string &stdout_path) {
  return run_with(answers, images, true, stdout_path);
}

ImagesDir::ImagesDir() {
  const char *tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/dorvelune-e2e-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

ImagesDir::~ImagesDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ImagesDir::file(const std::string &site, const std::string &name) const {
  std::filesystem::create_directories(path_ + "/" + site);
  return path_ + "/" + site + "/" + name;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

bool exists(const std::string &path) {
  std::error_code ignored;
  return std::filesystem::symlink_status(path, ignored).type() != std::filesystem::file_type::not_found;
}

std::string cells16(const std::vector<int> &values) {
  std::string bytes;
  for (int v : values) {
    bytes.push_back(static_cast<char>(v & 0xFF));
    bytes.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  return bytes;
}

std::string cells32(const std::vector<int> &values) {
  std::string bytes;
  for (int v : values)
    for (int shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<char>((static_cast<unsigned>(v) >> shift) & 0xFF));
  return bytes;
}

std::vector<int> decode16(const std::string &bytes) {
  std::vector<int> values;
  for (std::size_t k = 0; k + 1 < bytes.size(); k += 2)
    values.push_back(static_cast<unsigned char>(bytes[k]) | static_cast<unsigned char>(bytes[k + 1]) << 8);
  return values;
}

std::vector<int> decode32(const std::string &bytes) {
  std::vector<int> values;
  for (std::size_t k = 0; k + 3 < bytes.size(); k += 4) {
    unsigned v = 0;
    for (int b = 3; b >= 0; --b) v = v << 8 | static_cast<unsigned char>(bytes[k + b]);
    values.push_back(static_cast<int>(v));
  }
  return values;
}
