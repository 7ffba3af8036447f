/*
 * Runs the program under test once per call and hands back its exit status, signal and captured
 * output. Both public run functions differ only in where standard output goes and share one helper
 * that builds the spawn. The rest prepares what a run reads and inspects what it leaves: a
 * temporary directory that lives as long as its object, whole-file access, and conversion between
 * integers and little-endian bytes.
 */
#include "runner.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "process.h"

namespace {

RunResult run_with(const std::string &answers, const std::string &images, process::Stream out) {
  process::Spawn spawn;
  spawn.args = {DORVELUNE_BINARY};
  spawn.out = std::move(out);
  spawn.input = answers;
  spawn.environment = {{"DORVELUNE_IMAGES", images}};
  const process::Exit exit = process::run(spawn);
  return {exit.status, exit.signal, exit.out, exit.err};
}

}  // namespace

RunResult run_program(const std::string &answers, const std::string &images, bool reader_leaves) {
  return run_with(answers, images, reader_leaves ? process::Stream::unread_pipe() : process::Stream::pipe());
}

RunResult run_program_writing_to(const std::string &answers, const std::string &images,
                                 const std::string &stdout_path) {
  return run_with(answers, images, process::Stream::file(stdout_path));
}

ImagesDir::ImagesDir() {
  const char *tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the X's in place, so the path is stored
  // only after the call.
  std::string pattern = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/dorvelune-e2e-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

ImagesDir::~ImagesDir() {
  std::error_code ignored;
  // The error_code overload reports failure without throwing, which would terminate the program
  // from a destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string ImagesDir::file(const std::string &site, const std::string &name) const {
  // Creates the site directory even when the caller only wants the name; the file itself is not
  // created.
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
  // Does not follow links, so a dangling symlink still exists here.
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
  // Cells come back unsigned: -1 is written as FF FF and read as 65535. An odd last byte is
  // dropped.
  for (std::size_t k = 0; k + 1 < bytes.size(); k += 2)
    values.push_back(static_cast<unsigned char>(bytes[k]) | static_cast<unsigned char>(bytes[k + 1]) << 8);
  return values;
}

std::vector<int> decode32(const std::string &bytes) {
  std::vector<int> values;
  for (std::size_t k = 0; k + 3 < bytes.size(); k += 4) {
    unsigned v = 0;
    // Starts at the highest byte: FE FF FF FF builds 0xFFFFFFFE, which becomes -2, so negatives
    // survive the round trip.
    for (int b = 3; b >= 0; --b) v = v << 8 | static_cast<unsigned char>(bytes[k + b]);
    values.push_back(static_cast<int>(v));
  }
  return values;
}
