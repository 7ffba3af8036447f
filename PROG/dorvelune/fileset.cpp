#include "fileset.h"

#include <filesystem>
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
