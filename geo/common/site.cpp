/*
 * Finds, reads and writes the files of a site: rasters of raw cells, each beside a text file of
 * integers giving its size and cell width. A read checks the name, lets recover_site finish what a
 * killed run left, then holds the descriptive file against the raster before it loads cells. A
 * write stages the whole set, corrects the raster's name in the header and commits last, so a
 * failure before the commit leaves the previous set as it was. The two refusals compare planned
 * outputs with inputs and site files, and belong before any writing.
 */
#include "site.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "file_identity.h"
#include "gdal_support.h"
#include "images_root.h"
#include "staged_files.h"

namespace fs = std::filesystem;

namespace {

struct FileCloser {
  // The result of fclose is dropped, so each function that writes must flush and test the stream
  // before it goes out of scope.
  void operator()(std::FILE *stream) const { std::fclose(stream); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_file(const fs::path &path, const char *mode) {
  File stream(std::fopen(path.string().c_str(), mode));
  if (!stream) throw GeoError("cannot open " + path.string() + ": " + std::strerror(errno));
  return stream;
}

bool ends_with(const std::string &text, const std::string &end) {
  // The sizes are compared first, as the subtraction would wrap around for a text shorter than the
  // ending.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

fs::path find_dem(const fs::path &site, const std::string &name) {
  // A name that already has a suffix is used as it stands, without looking whether the file
  // exists; read_descr and read_cells refuse it later if it does not.
  for (int type : {0, 1})
    if (ends_with(name, raster_suffix(type))) return site / name;
  const fs::path narrow = dem_raster(site, name, 16);
  const fs::path wide = dem_raster(site, name, 32);
  const bool has_narrow = fs::exists(narrow);
  const bool has_wide = fs::exists(wide);
  if (has_narrow && has_wide)
    throw GeoError(site.string() + " holds both " + narrow.filename().string() + " and " +
                   wide.filename().string() + "; name the one to use with its suffix");
  if (!has_narrow && !has_wide)
    throw GeoError("no raster " + name + " in " + site.string() + " (looked for " + narrow.filename().string() +
                   " and " + wide.filename().string() + ")");
  return has_narrow ? narrow : wide;
}

Descriptive read_descr(const fs::path &raster, int bytes) {
  const fs::path path = descr_of(raster);
  if (!fs::exists(path)) throw GeoError("no descriptive file " + path.string() + " beside " + raster.string());
  Descriptive descr;
  const File stream = open_file(path, "r");
  if (!read_descriptive(stream.get(), descr)) throw GeoError(path.string() + " does not hold six integers");
  // `bytes` is the width the raster's name implies. A disagreement would make read_cells cut the
  // file into cells of the wrong size.
  if (descr.cell_bytes != bytes)
    throw GeoError(path.string() + " gives " + std::to_string(descr.cell_bytes) + " bytes per cell, but " +
                   raster.filename().string() + " has " + std::to_string(bytes));
  // Both must be positive, because read_cells converts them to unsigned sizes, where -1 would
  // become a huge count.
  if (descr.lines <= 0 || descr.columns <= 0)
    throw GeoError(path.string() + " gives " + std::to_string(descr.lines) + " lines and " +
                   std::to_string(descr.columns) + " columns");
  return descr;
}

template <typename T>
std::vector<std::int32_t> read_cells(const fs::path &raster, const Descriptive &descr) {
  const auto columns = static_cast<std::size_t>(descr.columns);
  // Computed in a wide unsigned type, since the product can exceed an int: 50000 lines of 50000
  // four-byte cells need 10,000,000,000 bytes.
  const auto needed = static_cast<std::uintmax_t>(descr.lines) * columns * sizeof(T);
  std::error_code error;
  const std::uintmax_t size = fs::file_size(raster, error);
  if (error) throw GeoError("cannot measure " + raster.string() + ": " + error.message());
  // Tested before the cells are allocated, so that wrong dimensions end in this message and not in
  // a huge allocation. A longer file is accepted and its extra bytes are not read.
  if (size < needed)
    throw GeoError(raster.string() + " holds " + std::to_string(size) + " bytes, but its descriptive file needs " +
                   std::to_string(needed));
  const File stream = open_file(raster, "rb");
  std::vector<std::int32_t> cells(static_cast<std::size_t>(descr.lines) * columns);
  // One line at a time, so that only a single line is held in its narrow type beside the widened
  // cells.
  std::vector<T> line(columns);
  for (std::size_t i = 0; i < static_cast<std::size_t>(descr.lines); ++i) {
    if (std::fread(line.data(), sizeof(T), columns, stream.get()) != columns)
      throw GeoError("cannot read " + raster.string() + ": " + std::strerror(errno));
    little_endian_in_place(line.data(), columns);
    // T decides how the value widens: as std::uint16_t, a cell of 65535 stays 65535 and does not
    // become -1.
    for (std::size_t j = 0; j < columns; ++j) cells[i * columns + j] = static_cast<std::int32_t>(line[j]);
  }
  return cells;
}

}  // namespace

fs::path images_directory() {
  const std::optional<ImagesRoot> root = images_root();
  if (!root) throw GeoError("no images directory: set DORVELUNE_IMAGES or HOME");
  return root->in_home ? fs::path(root->directory) / "images" : fs::path(root->directory);
}

// A site and its files are plain names inside the images directory: an
// absolute path, a ".." or a separator would put the files somewhere else.
void check_name(const std::string &name, const char *what) {
  // The empty name must be refused first, because name.front() below needs a character.
  if (name.empty()) throw GeoError(std::string("the ") + what + " name is empty");
  const std::string quoted = std::string("the ") + what + " \"" + name + "\"";
  if (leaves_directory(name) || fs::path(name).is_absolute() || name.front() == '/')
    throw GeoError(quoted + " leads out of the images directory");
  // What is left to refuse stays inside but is not a plain name, such as "a/b" or "."; a backslash
  // is refused on every system.
  if (name == "." || name.find_first_of("/\\") != std::string::npos)
    throw GeoError(quoted + " is not a plain name inside the images directory");
}

fs::path site_directory(const std::string &site) {
  check_name(site, "site");
  return images_directory() / site;
}

fs::path dem_raster(const fs::path &site, const std::string &name, int bits) {
  // Any width other than 16 gives the 32-bit suffix.
  return site / (name + raster_suffix(bits == 16 ? 0 : 1));
}

fs::path mask_raster(const fs::path &site, const std::string &name) { return site / (name + ".raw"); }

fs::path descr_of(const fs::path &raster) {
  fs::path path = raster;
  // Only the last extension changes: "dem_m2.raw" gives "dem_m2.txt", so the two widths of one DEM
  // keep separate descriptive files.
  return path.replace_extension(".txt");
}

fs::path header_of(const fs::path &raster) {
  fs::path path = raster;
  return path.replace_extension(".hdr");
}

SiteRaster read_site_dem(const fs::path &site, const std::string &name) {
  check_name(name, "raster");
  // Before find_dem, since finishing a killed run's replacement can change which rasters exist.
  recover_site(site);
  SiteRaster dem;
  dem.raster = find_dem(site, name);
  // The suffix alone tells the width; read_descr then checks that the descriptive file agrees.
  const bool wide = ends_with(dem.raster.string(), raster_suffix(1));
  dem.descr = read_descr(dem.raster, wide ? 4 : 2);
  dem.cells = wide ? read_cells<std::int32_t>(dem.raster, dem.descr) : read_cells<std::uint16_t>(dem.raster, dem.descr);
  return dem;
}

SiteRaster read_site_mask(const fs::path &site, const std::string &name) {
  check_name(name, "mask");
  recover_site(site);
  SiteRaster mask;
  mask.raster = mask_raster(site, name);
  if (!fs::exists(mask.raster)) throw GeoError("no mask " + mask.raster.string());
  mask.descr = read_descr(mask.raster, 1);
  mask.cells = read_cells<std::uint8_t>(mask.raster, mask.descr);
  return mask;
}

void make_site(const fs::path &site) {
  std::error_code error;
  // create_directories also returns false when the directory already exists, so only `error` tells
  // a failure.
  fs::create_directories(site, error);
  if (error) throw GeoError("cannot create the site " + site.string() + ": " + error.message());
}

void write_descr(const fs::path &path, const Descriptive &descr) {
  const File stream = open_file(path, "w");
  // The flush brings out errors, such as a full disk, that buffered output would otherwise meet
  // only at closing.
  const bool written = write_descriptive(stream.get(), descr) && std::fflush(stream.get()) == 0;
  if (!written) throw GeoError("cannot write " + path.string() + ": " + std::strerror(errno));
}

namespace {

void write_scale(const fs::path &path, double scale) {
  const File stream = open_file(path, "w");
  // Seventeen significant digits bring a double back exactly: 0.1 is written as
  // 0.10000000000000001.
  if (std::fprintf(stream.get(), "%.17g\n", scale) < 0 || std::fflush(stream.get()) != 0)
    throw GeoError("cannot write " + path.string() + ": " + std::strerror(errno));
}

// The header describes the raster by its file name: the final one, not the
// one it was written under.
void name_in_header(const fs::path &header, const fs::path &written, const fs::path &raster) {
  std::string text;
  {
    // Read in a block of its own, so that this stream is closed before the same file is opened
    // again with "w", which empties it.
    const File in = open_file(header, "r");
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, in.get())) > 0;) text.append(buffer, got);
  }
  const std::string from = written.string();
  // Each occurrence of the staged path becomes the final path; the search resumes one character
  // on, so it always advances.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1))
    text.replace(at, from.size(), raster.string());
  const File out = open_file(header, "w");
  if (std::fwrite(text.data(), 1, text.size(), out.get()) != text.size() || std::fflush(out.get()) != 0)
    throw GeoError("cannot write " + header_of(raster).string() + ": " + std::strerror(errno));
}

}  // namespace

void write_site_raster(GDALDataset &grid, const fs::path &raster, const Descriptive &descr, GDALProgressFunc progress,
                       std::optional<double> scale) {
  const fs::path site = raster.parent_path();
  // Noted before make_site, after which the directory exists in either case.
  const bool new_site = !fs::exists(site);
  make_site(site);
  try {
    recover_site(site);
    StagedFiles files(site, raster.filename().string());
    // Every name staged before anything is written, so that a signal
    // removes whatever is there. GDAL's ENVI driver puts the header beside
    // the raster it writes.
    const fs::path staged = files.stage(raster);
    const fs::path header = files.stage(header_of(raster));
    const fs::path descriptive = files.stage(descr_of(raster));
    const fs::path record = scale ? files.stage(scale_record(site)) : fs::path();
    write_copy("ENVI", grid, staged.string(), {}, progress, raster.string());
    // Only after write_copy, which creates the header, and before the commit, which moves it to
    // its final name.
    name_in_header(header, staged, raster);
    write_descr(descriptive, descr);
    if (scale) write_scale(record, *scale);
    files.commit();
  } catch (...) {
    std::error_code error;
    // `files` is already destroyed here, and with it the staging directory if nothing was decided.
    // fs::remove takes only an empty directory, so a site that still holds a decided replacement
    // stays for the next run to finish. Its error is ignored, to let the first failure through.
    if (new_site) fs::remove(site, error);
    throw;
  }
}

fs::path scale_record(const fs::path &site) { return site / "elevation_scale"; }

double read_site_scale(const fs::path &site) {
  recover_site(site);
  const fs::path path = scale_record(site);
  if (!fs::exists(path)) return 1;
  const File stream = open_file(path, "r");
  double scale = 0;
  // The finite test is needed because %lf also reads "inf" and "nan", and a NaN would pass the
  // comparison with 0.
  if (std::fscanf(stream.get(), "%lf", &scale) != 1 || !std::isfinite(scale) || scale <= 0)
    throw GeoError(path.string() + " does not hold a positive scale");
  return scale;
}

namespace {

// The same file by its identity, whatever names lead to it; a file
// GDAL would read that is not there yet (a PAM sidecar) by its name in the
// same directory.
bool same_file_behind(const std::string &output, const std::string &input) {
  const std::string file = file_behind(input);
  if (file.empty()) return false;
  const std::optional<FileIdentity> in = identity_of(file);
  if (!in) {
    std::error_code error;
    const fs::path out(output), in(file);
    // A bare file name has an empty parent path, which stands for the current directory. When the
    // directories cannot be compared, equivalent returns false and the files count as different.
    return out.filename() == in.filename() &&
           fs::equivalent(out.parent_path().empty() ? "." : out.parent_path(),
                          in.parent_path().empty() ? "." : in.parent_path(), error);
  }
  return identity_of(output) == in;
}

}  // namespace

void refuse_overwrite(const std::vector<fs::path> &outputs, const std::vector<std::string> &inputs) {
  for (const fs::path &output : outputs)
    for (const std::string &input : inputs)
      if (same_file_behind(output.string(), input))
        throw GeoError(output.string() + " is the input " + input + "; nothing was written");
}

void refuse_site_files(const std::string &out, const fs::path &site) {
  const fs::path path(out);
  const std::string name = path.filename().string();
  const fs::path directory = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  std::error_code error;
  // Compares the directories themselves, so a relative path or a link to the site is recognised.
  // One that cannot be compared, for instance because it does not exist, is not taken for the
  // site.
  if (!fs::equivalent(directory, site, error) || error) return;
  // Judged by name alone: in the site, "view.hdr" is refused and "view.tif" is not.
  const bool own = ends_with(name, ".raw") || ends_with(name, ".hdr") || ends_with(name, ".txt") ||
                   name == scale_record(site).filename().string();
  if (own) throw GeoError(out + " is a file of the site " + site.string() + "; nothing was written");
}
