// Running the real program as a user would: answers on standard input, a
// fresh images directory, no controlling terminal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct RunResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  int signal = 0;
  std::string out;
  std::string err;
};

// With `reader_leaves`, nobody reads standard output: the pipe is closed
// before the program writes, as when its output is piped into `head`.
RunResult run_program(const std::string &answers, const std::string &images, bool reader_leaves = false);

// The same with standard output opened on `stdout_path` (a file, created or
// emptied, or a device such as /dev/null) instead of a pipe; `out` stays
// empty.
RunResult run_program_writing_to(const std::string &answers, const std::string &images,
                                 const std::string &stdout_path);

// A temporary images directory, removed with everything in it.
class ImagesDir {
 public:
  ImagesDir();
  ~ImagesDir();
  ImagesDir(const ImagesDir &) = delete;
  ImagesDir &operator=(const ImagesDir &) = delete;
  const std::string &path() const { return path_; }
  // A path inside a site: site + "/" + name.
  std::string file(const std::string &site, const std::string &name) const;

 private:
  std::string path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
bool exists(const std::string &path);

// Little-endian cells as raw bytes.
std::string cells16(const std::vector<int> &values);
std::string cells32(const std::vector<int> &values);
std::vector<int> decode16(const std::string &bytes);
std::vector<int> decode32(const std::string &bytes);
