// The file set of a run: names and suffixes, the descriptive file of six
// integers, and the byte order of the raw rasters.
//
// Rasters are headerless, line after line, little-endian: "_m2.raw" holds
// unsigned 16-bit cells, "_m4.raw" signed 32-bit cells, ".raw" one byte per
// mask cell. Each has a descriptive file beside it with the same stem.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

// A cell-type answer: 0 is 16-bit cells, every other value 32-bit cells.
inline const char *raster_suffix(int type) { return type == 0 ? "_m2.raw" : "_m4.raw"; }
inline const char *descr_suffix(int type) { return type == 0 ? "_m2.txt" : "_m4.txt"; }
inline int cell_bytes(int type) { return type == 0 ? 2 : 4; }

struct Descriptive {
  int lines = 0;
  int columns = 0;
  int cell_bytes = 0;
  int minimum = 0;
  int maximum = 0;
  int pixel_size = 0;
};

// Six integers separated by any white space; whatever follows is ignored.
bool read_descriptive(std::FILE *in, Descriptive &d);
// One integer per line.
bool write_descriptive(std::FILE *out, const Descriptive &d);

enum class FileKind { absent, regular, other };
FileKind file_kind(const std::string &path);
bool is_character_device(const std::string &path);
bool same_file(const std::string &a, const std::string &b);
// A typed name may not climb out of the images directory through "..".
bool leaves_directory(const std::string &name);

// A file set is replaced all or none (dorvelune-geo's import and mask).
// The new files are first written under their final names inside a staging
// directory of the set's directory, "LABEL.incomplete-PID-XXXXXX". Once all
// are written, a record naming them is written and synced into that
// directory: the record is the commit. From the moment it is whole the
// replacement is decided, and whoever finds it (the writer itself, or a later
// run of either program after the writer was killed) moves the staged files
// it names over the final ones, then removes the record and the directory.
// A file already moved is not looked for again, so finishing twice, or in
// two processes at once, is finishing once. Without a whole record nothing
// has been moved yet: the previous set stands, and the staging directory is
// what a killed writer left (dorvelune-geo removes it).
inline constexpr const char *staging_marker = ".incomplete-";
inline constexpr const char *replacement_record_name = "replacement";

// The record of a replacement of `names` (plain file names, none holding a
// NUL), and the names a record holds. Any text cut short from a record is
// not one, so that a record written only in part is never taken as whole.
std::string replacement_record(const std::vector<std::string> &names);
std::optional<std::vector<std::string>> read_replacement_record(const std::string &text);

// Finishes every decided replacement in `directory`, before a file set of it
// is read. False, with the reason, when a staged file cannot be moved: the
// set is then not read, and the next run tries again.
bool finish_replacements(const std::string &directory, std::string &failure);

// Raster cells are little-endian on disk; on a big-endian host every cell of
// a line is swapped in place after reading and before writing.
template <typename T>
void little_endian_in_place(T *cells, std::size_t count) {
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    for (std::size_t k = 0; k < count; ++k) {
      auto bits = static_cast<std::make_unsigned_t<T>>(cells[k]);
      std::make_unsigned_t<T> swapped = 0;
      for (std::size_t b = 0; b < sizeof(T); ++b) {
        swapped = static_cast<std::make_unsigned_t<T>>((swapped << 8) | (bits & 0xFFu));
        bits = static_cast<std::make_unsigned_t<T>>(bits >> 8);
      }
      cells[k] = static_cast<T>(swapped);
    }
  } else {
    (void)cells;
    (void)count;
  }
}
