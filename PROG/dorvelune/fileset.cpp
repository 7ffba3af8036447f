#include "fileset.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "answers.h"

bool read_descriptive(std::FILE *in, Descriptive &d) {
  int *fields[] = {&d.lines, &d.columns, &d.cell_bytes, &d.minimum, &d.maximum, &d.pixel_size};
  for (int *field : fields)
    if (read_number(in, *field) != Answer::ok) return false;
  return true;
}

bool write_descriptive(std::FILE *out, const Descriptive &d) {
  return std::fprintf(out, "%d\n%d\n%d\n%d\n%d\n%d\n", d.lines, d.columns, d.cell_bytes, d.minimum,
                      d.maximum, d.pixel_size) > 0;
}

// A path that cannot even be examined (a name too long for the file system,
// a loop of links, a directory that may not be searched) cannot be opened
// either: it counts as absent, and opening it then gives the true reason.
FileKind file_kind(const std::string &path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (status.type() == std::filesystem::file_type::not_found || error) return FileKind::absent;
  if (status.type() == std::filesystem::file_type::regular) return FileKind::regular;
  return FileKind::other;
}

bool is_character_device(const std::string &path) {
  std::error_code error;
  return std::filesystem::is_character_file(path, error);
}

bool same_file(const std::string &a, const std::string &b) {
  std::error_code error;
  return std::filesystem::equivalent(a, b, error) && !error;
}

bool leaves_directory(const std::string &name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

namespace {

namespace fs = std::filesystem;

// "dorvelune replaces N files\n", each name ended by a NUL (the one byte no
// file name holds), then "whole\n": the end comes last, so a record cut
// anywhere is either short of it or of a name it announces.
constexpr const char *record_start = "dorvelune replaces ";
constexpr const char *record_count_end = " files\n";
constexpr const char *record_end = "whole\n";

bool plain_name(const std::string &name) {
  return !name.empty() && name != "." && name != ".." && name != replacement_record_name &&
         name.find_first_of("/\\") == std::string::npos;
}

struct FileCloser {
  void operator()(std::FILE *stream) const { std::fclose(stream); }
};

// A staging directory's record: its text, empty when there is none. A
// record is a few hundred bytes, so anything larger is not one. One that is
// there but cannot be read may be whole: that is a failure, never taken
// for no record.
bool record_of(const fs::path &staging, std::string &text, std::string &failure) {
  const fs::path path = staging / replacement_record_name;
  const std::unique_ptr<std::FILE, FileCloser> in(std::fopen(path.string().c_str(), "rb"));
  if (!in && errno == ENOENT) return true;
  char buffer[4096];
  std::size_t got = 0;
  while (in && text.size() <= (1u << 20) && (got = std::fread(buffer, 1, sizeof buffer, in.get())) > 0)
    text.append(buffer, got);
  if (in && !std::ferror(in.get())) return true;
  failure = "cannot read " + path.string() + ": " + std::strerror(errno);
  return false;
}

// Listed before any is finished: finishing one removes it from the directory.
std::vector<fs::path> staging_directories(const fs::path &directory) {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator entry(directory, error), end; !error && entry != end; entry.increment(error)) {
    std::error_code kind;
    if (entry->path().filename().string().find(staging_marker) != std::string::npos &&
        entry->symlink_status(kind).type() == fs::file_type::directory)
      found.push_back(entry->path());
  }
  return found;
}

bool absent(const fs::path &path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::not_found;
}

bool finish_replacement(const fs::path &directory, const fs::path &staging, std::string &failure) {
  std::string text;
  if (!record_of(staging, text, failure)) return false;
  const std::optional<std::vector<std::string>> names = read_replacement_record(text);
  if (!names) return true;  // not decided: nothing was moved
  for (const std::string &name : *names) {
    const fs::path staged = staging / name;
    if (absent(staged)) continue;  // moved already, by a run before or beside this one
    std::error_code error;
    fs::rename(staged, directory / name, error);
    if (error && !absent(staged)) {
      failure = "cannot finish replacing " + (directory / name).string() + ": " + error.message();
      return false;
    }
  }
  // The record first: a directory left without one holds nothing to move.
  std::error_code error;
  fs::remove(staging / replacement_record_name, error);
  fs::remove_all(staging, error);
  return true;
}

}  // namespace

std::string replacement_record(const std::vector<std::string> &names) {
  std::string text = record_start + std::to_string(names.size()) + record_count_end;
  for (const std::string &name : names) text += name + '\0';
  return text + record_end;
}

std::optional<std::vector<std::string>> read_replacement_record(const std::string &text) {
  const std::string start = record_start;
  const std::size_t count_end = text.find(record_count_end);
  if (text.compare(0, start.size(), start) != 0 || count_end == std::string::npos || count_end == start.size())
    return std::nullopt;
  std::size_t count = 0;
  for (std::size_t k = start.size(); k < count_end; ++k) {
    if (text[k] < '0' || text[k] > '9' || count > 1000) return std::nullopt;
    count = count * 10 + static_cast<std::size_t>(text[k] - '0');
  }
  std::vector<std::string> names;
  std::size_t at = count_end + std::string(record_count_end).size();
  for (; names.size() < count; ++at) {
    const std::size_t nul = text.find('\0', at);
    if (nul == std::string::npos) return std::nullopt;
    names.push_back(text.substr(at, nul - at));
    if (!plain_name(names.back())) return std::nullopt;
    at = nul;
  }
  if (text.compare(at, std::string::npos, record_end) != 0) return std::nullopt;
  return names;
}

bool finish_replacements(const std::string &directory, std::string &failure) {
  for (const fs::path &staging : staging_directories(directory))
    if (!finish_replacement(directory, staging, failure)) return false;
  return true;
}
