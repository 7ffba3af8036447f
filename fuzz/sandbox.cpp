/*
 * Builds a small tree of raster and descriptive files in a temporary directory, writes it afresh
 * for each run and compares it afterwards with what was written. The constructor fills
 * `template_`, a map from path to bytes; `rebuild` copies it to `start_`, adds the fz texts and
 * writes the files. `check_after_run` holds the disk against `start_` and against the result paths
 * and sizes in the shared state, so it must come after the run and before that state is reset.
 */
#include "sandbox.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <system_error>
#include <vector>

#include "fileset.h"
#include "state.h"

namespace fs = std::filesystem;

namespace {

// The descriptive texts in the constructor spell out 6 and 5 themselves, so a change here must be
// made there too.
constexpr int lines = 6;
constexpr int columns = 5;

// Depends only on its arguments: seed 1 gives 11, 48, 85, 123 and so on. Another seed shifts the
// bytes, so the planes differ from one another.
std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t k = 0; k < size; ++k) bytes[k] = static_cast<char>((k * 37 + seed * 11 + k / 3) % 251);
  return bytes;
}

void write_file(const fs::path &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// What the dialogue writes into a descriptive file it creates: six integers,
// one a line, nothing else.
bool is_written_descriptive(const std::string &text) {
  // `regex_match` must cover the whole text, so a carriage return, a space between numbers or a
  // seventh line fails.
  static const std::regex layout("(-?[0-9]+\n){6}");
  return std::regex_match(text, layout);
}

// The result's descriptive file before its pixel size, which is the mask's.
std::string expected_result_descr_start() {
  return std::to_string(nb_lig) + "\n" + std::to_string(nb_col) + "\n" + std::to_string(cell_bytes(itype2)) +
         "\n0\n65500\n";
}

}  // namespace

std::string file_bytes(const fs::path &path) {
  // A file that cannot be opened reads as an empty string, so callers that must tell the two apart
  // test for the file first.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Sandbox::Sandbox() {
  // The sandbox is rebuilt before every run: a file system in memory keeps
  // that cheap where there is one.
  const char *tmp = std::getenv("TMPDIR");
  std::string parent = tmp != nullptr && *tmp != '\0' ? tmp : (fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp");
  std::string top = parent + "/dorvelune-fuzz-XXXXXX";
  // `mkdtemp` replaces the X's in place and needs a writable buffer ending in a null byte.
  std::vector<char> name(top.begin(), top.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) std::abort();
  top_ = name.data();
  root_ = top_ / "sandbox";
  images_ = root_ / "images";
  outside_ = root_ / "outside";
  // Beside `root_`, not in it, so that neither the removal in `rebuild` nor the walk in
  // `check_after_run` meets the answers.
  answers_ = top_ / "answers.txt";

  // For 6 lines of 5 cells these are 60, 120 and 30 bytes.
  const std::string dem16 = pattern(2 * lines * columns, 1);
  const std::string dem32 = pattern(4 * lines * columns, 2);
  const std::string mask = pattern(lines * columns, 3);
  for (const char *site : {"site", "bare", "fz"}) {
    template_[images_ / site / "dem_m2.raw"] = dem16;
    template_[images_ / site / "dem_m4.raw"] = dem32;
    template_[images_ / site / "river.raw"] = mask;
  }
  template_[images_ / "site" / "dem_m2.txt"] = "6\n5\n2\n0\n65500\n10\n";
  // The same kind of six numbers, but on one line with a carriage return, unlike the layout the
  // dialogue writes.
  template_[images_ / "site" / "dem_m4.txt"] = "6 5 4 0 65500 10\r\n";
  template_[images_ / "site" / "river.txt"] = "6\n5\n1\n0\n255\n25\n";
  template_[images_ / "site" / "small.raw"] = pattern(4 * columns, 4);
  template_[images_ / "site" / "small.txt"] = "4\n5\n1\n0\n255\n25\n";
  // 59 bytes, where its descriptive file announces 6 * 5 * 2 = 60.
  template_[images_ / "site" / "short_m2.raw"] = dem16.substr(1);
  template_[images_ / "site" / "short_m2.txt"] = "6\n5\n2\n0\n65500\n10\n";
  template_[outside_ / "keep_m2.raw"] = dem16;
  template_[outside_ / "keep_m2.txt"] = "6\n5\n2\n0\n65500\n10\n";
}

Sandbox::~Sandbox() {
  // With an error code the removal does not throw out of the destructor.
  std::error_code error;
  fs::remove_all(top_, error);
}

void Sandbox::rebuild(const std::optional<std::string> &fz_dem_descr, const std::optional<std::string> &fz_mask_descr) {
  fs::remove_all(root_);
  for (const char *site : {"site", "bare", "fz"}) fs::create_directories(images_ / site);
  fs::create_directories(outside_);
  // Starting again from the template drops the fz texts of the run before.
  start_ = template_;
  if (fz_dem_descr) {
    // Both DEMs get the same text although their rasters hold 60 and 120 bytes, so one text cannot
    // give the right cell size for both.
    start_[images_ / "fz" / "dem_m2.txt"] = *fz_dem_descr;
    start_[images_ / "fz" / "dem_m4.txt"] = *fz_dem_descr;
  }
  if (fz_mask_descr) start_[images_ / "fz" / "river.txt"] = *fz_mask_descr;
  for (const auto &[path, bytes] : start_) write_file(path, bytes);
}

std::optional<std::string> Sandbox::check_after_run(int status) const {
  if (status != 0 && status != 1) return "exit status " + std::to_string(status);
  // The result paths as the dialogue composed them ("site/./out" is "site/out").
  const fs::path result_raster = fs::path(result_raster_path).lexically_normal();
  const fs::path result_descr = fs::path(result_descr_path).lexically_normal();
  const auto is_result = [&](const fs::path &path) {
    return !result_raster.empty() && (path == result_raster || path == result_descr);
  };

  // Every file the sandbox started with is still there, byte for byte,
  // except the run's own result files.
  for (const auto &[path, bytes] : start_) {
    if (is_result(path)) continue;
    // `symlink_status` does not follow links, so a link put in place of a file counts as a change
    // even if its target holds the same bytes.
    if (!fs::is_regular_file(fs::symlink_status(path)) || file_bytes(path) != bytes)
      return "changed: " + path.string();
  }

  // Nothing new outside the images directory, no new directory, and every new
  // file is the result of a complete run or a descriptive file the dialogue
  // created.
  for (const auto &entry : fs::recursive_directory_iterator(root_)) {
    const fs::path &path = entry.path();
    if (entry.is_directory()) {
      const bool known = path == images_ || path == outside_ || path == images_ / "site" || path == images_ / "bare" ||
                         path == images_ / "fz";
      if (!known) return "new directory: " + path.string();
      continue;
    }
    // Already compared with its starting bytes in the loop above.
    if (start_.count(path) != 0) continue;
    if (is_result(path)) continue;
    const std::string name = path.filename().string();
    const bool descr_name = name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0;
    // Only a file directly inside a site may be new: images/site/a.txt passes this test,
    // images/a.txt does not.
    if (path.parent_path().parent_path() != images_ || !descr_name || !entry.is_regular_file() ||
        !is_written_descriptive(file_bytes(path)))
      return "unexpected file: " + path.string();
  }
  // The walk sees only what exists, so a missing site needs its own test.
  for (const char *site : {"site", "bare", "fz"})
    if (!fs::is_directory(images_ / site)) return std::string("site removed: ") + site;

  if (result_raster.empty()) return std::nullopt;
  if (status == 1) {
    // Not following links here makes even a dangling link count as a result left behind.
    if (fs::exists(fs::symlink_status(result_raster)) || fs::exists(fs::symlink_status(result_descr)))
      return "a stopped run left its result: " + result_raster.string();
    return std::nullopt;
  }
  std::error_code error;
  // The error code turns a missing raster into a reported fault instead of an exception. The
  // factors are widened before they are multiplied, so the product is not computed in `int`.
  const auto size = fs::file_size(result_raster, error);
  const auto needed = static_cast<std::uintmax_t>(nb_lig) * static_cast<std::uintmax_t>(nb_col) *
                      static_cast<std::uintmax_t>(cell_bytes(itype2));
  if (error || size != needed) return "result raster of the wrong size: " + result_raster.string();
  const std::string descr = file_bytes(result_descr);
  // `rfind` at position 0 tests the beginning only; the sixth line, the pixel size, is held to its
  // layout but not to a value.
  if (!is_written_descriptive(descr) || descr.rfind(expected_result_descr_start(), 0) != 0)
    return "result descriptive file wrong: " + result_descr.string();
  return std::nullopt;
}
