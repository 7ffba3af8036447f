#include "gdal_support.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_minixml.h>
#include <cpl_string.h>
#include <cpl_vsi.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>

#include "console_line.h"
#include "input_files.h"
#include "machine_limits.h"
#include "warnings.h"

namespace {

// GDAL's failures on every thread, its own worker threads among them
// (compression, decoding), where no caller sees them: counted, with the
// text of the last few, for a run to refuse its output over.
struct Failures {
  static constexpr std::uint64_t kept = 16;
  std::mutex mutex;
  std::uint64_t count = 0;
  std::string texts[kept];
};
Failures failures;

std::atomic<bool> warnings_shown{true};
std::atomic<FatalEnd> fatal_end{nullptr};

// Without allocating: the handler runs when memory has run out.
bool holds(const char *text, const char *part) { return text != nullptr && strcasestr(text, part) != nullptr; }

// An allocation GDAL or a library under it could not have, in any of
// their words ("CPLMalloc(): Out of memory allocating", "cannot allocate
// 1x8000000 bytes", "ZIPEncode:Cannot allocate compressor", zstd's
// "Allocation error : not enough memory", zlib's "insufficient memory",
// libtiff's "No space for output buffer", SQLite's "out of memory"), but
// never a full disk ("No space left on device").
bool out_of_memory(CPLErrorNum number, const char *message) {
  return number == CPLE_OutOfMemory || holds(message, "out of memory") || holds(message, "not enough memory") ||
         holds(message, "insufficient memory") || holds(message, "allocat") || holds(message, "No space for ") ||
         holds(message, "No space to ");
}

// PROJ's database of coordinate systems that cannot be read: PROJ's own
// messages quote the SQL it ran.
bool proj_database(const char *message) {
  return holds(message, "PROJ: ") && (holds(message, "SQLite") || holds(message, "database") || holds(message, "proj.db"));
}

const char *const proj_database_text = "PROJ cannot read its database of coordinate systems (proj.db)";

// A GDAL failure as the tool says it: memory and PROJ's database in plain
// words, never the library's internals.
const char *plain_text(CPLErrorNum number, const char *message) {
  if (out_of_memory(number, message)) return "not enough memory";
  if (proj_database(message)) return proj_database_text;
  return message == nullptr ? "" : message;
}

// Into the room each text was given at the start, cut short rather than
// allocate when memory has run out.
void keep_failure(const char *text) noexcept {
  std::lock_guard lock(failures.mutex);
  std::string &kept = failures.texts[failures.count++ % Failures::kept];
  try {
    kept = text;
  } catch (const std::bad_alloc &) {
    kept.assign(text, std::min(std::strlen(text), kept.capacity()));
  }
}

// A failure GDAL cannot return from (its allocator's, CPLMalloc) is
// followed by abort() once this handler returns: it never returns then.
// The line is made without allocating, in fixed storage.
[[noreturn]] void end_on_fatal(CPLErrorNum number, const char *message) {
  static char line[512];
  const bool memory = out_of_memory(number, message);
  std::snprintf(line, sizeof line, "%s%s", memory ? "not enough memory" : "GDAL failed: ",
                memory || message == nullptr ? "" : message);
  for (char *c = line; *c != '\0'; ++c)
    if (*c == '\n' || *c == '\r') *c = ' ';
  if (const FatalEnd end = fatal_end.load()) end(line);
  if (progress_mid_line()) std::fputc('\n', stderr);
  std::fprintf(stderr, "dorvelune-geo: %s\n", line);
  std::fflush(stderr);
  std::_Exit(1);
}

// Failures are not printed here: the refusal that follows carries their
// text. Warnings are worth seeing as they come, but for PROJ's database
// that cannot be read, which no later step may pass over: it is kept as a
// failure, so that the output refuses it in one line.
void CPL_STDCALL report(CPLErr level, CPLErrorNum number, const char *message) {
  if (level == CE_Fatal) end_on_fatal(number, message);
  if (level >= CE_Failure || (level == CE_Warning && proj_database(message))) {
    keep_failure(plain_text(number, message));
  } else if (level == CE_Warning && warnings_shown.load()) {
    // Out of memory, the warning is dropped: the run's own failure follows.
    try {
      warn(std::string("warning: ") + message);
    } catch (const std::bad_alloc &) {
    }
  }
}

// Under a limit on the address space GDAL's block cache (5 % of the
// machine's memory by default) is sized to the limit, and its pool of
// threads is never used: a job given to a thread it could not start would
// be waited for forever. A GDAL_CACHEMAX given by the user stands.
void fit_gdal_to_address_space() {
  const std::uint64_t limit = address_space_limit();
  if (limit == 0) return;
  if (CPLGetConfigOption("GDAL_CACHEMAX", nullptr) == nullptr)
    GDALSetCacheMax64(static_cast<GIntBig>(std::max<std::uint64_t>(limit / 8, std::uint64_t{16} << 20)));
  CPLSetConfigOption("GDAL_NUM_THREADS", "1");
}

}  // namespace

void on_gdal_fatal(FatalEnd end) { fatal_end.store(end); }

void start_gdal() {
  for (std::string &text : failures.texts) text.reserve(256);
  CPLSetConfigOption("GDAL_PAM_ENABLED", "NO");  // but while an input is opened (open_raster)
  CPLSetConfigOption("CPL_VSIL_GZIP_WRITE_PROPERTIES", "NO");
  CPLSetErrorHandler(report);
  GDALAllRegister();
  fit_gdal_to_address_space();
}

void quiet_gdal_warnings() { warnings_shown.store(false); }

FailureWatch::FailureWatch() {
  std::lock_guard lock(failures.mutex);
  // Failures numbered below the mark came before this watch. Nothing is cleared, so several
  // watches can overlap without disturbing each other.
  mark_ = failures.count;
}

std::optional<std::string> FailureWatch::first() const {
  std::lock_guard lock(failures.mutex);
  if (failures.count == mark_) return std::nullopt;
  // The first since the mark, or the oldest still kept.
  const std::uint64_t first = std::max(mark_, failures.count - std::min(failures.count, Failures::kept));
  // With a mark of 5 and a count of 10, failure 5 is still kept and is the one returned. With a
  // count of 30 the ring holds failures 14 to 29, so failure 14 stands in for it.
  std::string text = failures.texts[first % Failures::kept];
  // Messages are one line each, so line breaks inside GDAL's text become spaces.
  for (char &c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

std::string gdal_reason() {
  const char *message = CPLGetLastErrorMsg();
  if (CPLGetLastErrorType() < CE_Failure || message == nullptr || *message == '\0') return "";
  return std::string(": ") + plain_text(CPLGetLastErrorNo(), message);
}

namespace {

// What a raster declares in its .aux.xml sidecar (nodata, scale, offset,
// unit, statistics) is read: GDAL's sidecars are enabled on this thread
// while the raster is opened and its declarations loaded (some drivers load
// them on first use), and stay off everywhere else, so that nothing is ever
// written beside an input, nor beside an output.
Dataset open_with_sidecar(const std::string &path) {
  CPLSetThreadLocalConfigOption("GDAL_PAM_ENABLED", "YES");
  Dataset dataset(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
  if (dataset && dataset->GetRasterCount() > 0) {
    double geotransform[6];
    dataset->GetGeoTransform(geotransform);
    dataset->GetMetadata();
    GDALRasterBand &first = *dataset->GetRasterBand(1);
    first.GetNoDataValue();
    first.GetMetadata();
  }
  CPLSetThreadLocalConfigOption("GDAL_PAM_ENABLED", nullptr);
  return dataset;
}

}  // namespace

Dataset open_raster(const std::string &path) {
  refuse_special_input(path);
  CPLErrorReset();
  Dataset dataset = open_with_sidecar(path);
  if (!dataset) throw GeoError("cannot open the raster " + path + gdal_reason());
  if (dataset->GetRasterCount() < 1) throw GeoError(path + " holds no raster band");
  return dataset;
}

Dataset open_raster_decoding(const std::string &path, int threads) {
  // A value already configured wins, and `threads` is then not used.
  if (CPLGetConfigOption("GDAL_NUM_THREADS", nullptr) != nullptr) return open_raster(path);
  // Read when the dataset is opened, on this thread only.
  CPLSetThreadLocalConfigOption("GDAL_NUM_THREADS", std::to_string(std::max(1, threads)).c_str());
  try {
    Dataset dataset = open_raster(path);
    CPLSetThreadLocalConfigOption("GDAL_NUM_THREADS", nullptr);
    return dataset;
  } catch (...) {
    // Cleared on the failing path too: an option left set would be found by the check above at the
    // next call on this thread and taken for the user's own.
    CPLSetThreadLocalConfigOption("GDAL_NUM_THREADS", nullptr);
    throw;
  }
}

Dataset open_vector(const std::string &path) {
  refuse_special_input(path);
  CPLErrorReset();
  Dataset dataset(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY));
  if (!dataset) throw GeoError("cannot open the vector layers " + path + gdal_reason());
  if (dataset->GetLayerCount() < 1) throw GeoError(path + " holds no vector layer");
  return dataset;
}

Dataset memory_raster(int lines, int columns, int channels, GDALDataType type) {
  GDALDriver *driver = GetGDALDriverManager()->GetDriverByName("MEM");
  CPLErrorReset();
  Dataset dataset(driver == nullptr ? nullptr : driver->Create("", columns, lines, channels, type, nullptr));
  // GDAL's reason names its own source file and the bytes it asked for.
  if (!dataset)
    throw GeoError("not enough memory for " + std::to_string(lines) + " lines x " + std::to_string(columns) +
                   " columns");
  return dataset;
}

void copy_georeferencing(GDALDataset &reference, GDALDataset &target) {
  double geotransform[6];
  if (reference.GetGeoTransform(geotransform) == CE_None) target.SetGeoTransform(geotransform);
  if (const OGRSpatialReference *srs = reference.GetSpatialRef()) target.SetSpatialRef(srs);
}

void write_copy(const char *driver_name, GDALDataset &source, const std::string &path,
                const std::vector<std::string> &options, GDALProgressFunc progress, const std::string &shown_as,
                void *progress_arg) {
  GDALDriver *driver = GetGDALDriverManager()->GetDriverByName(driver_name);
  if (driver == nullptr) throw GeoError(std::string("this GDAL has no ") + driver_name + " driver");
  CPLStringList creation;
  for (const std::string &option : options) creation.AddString(option.c_str());
  const FailureWatch watch;
  CPLErrorReset();
  Dataset copy(driver->CreateCopy(path.c_str(), &source, FALSE, creation.List(), progress, progress_arg));
  bool written = static_cast<bool>(copy);
  std::string reason = gdal_reason();
  if (copy) {
    // Closing flushes what is still cached, so a full disk shows here.
    CPLErrorReset();
    copy.reset();
    written = CPLGetLastErrorType() < CE_Failure;
    if (!written) reason = gdal_reason();
  }
  // A failure GDAL reported on another thread, or before it reset its own.
  if (!written && reason.empty())
    if (const std::optional<std::string> failure = watch.first()) reason = ": " + *failure;
  if (!written) {
    CPLPushErrorHandler(CPLQuietErrorHandler);
    driver->Delete(path.c_str());
    VSIUnlink(path.c_str());
    CPLPopErrorHandler();
    throw GeoError("cannot write " + (shown_as.empty() ? path : shown_as) + reason);
  }
}

namespace {

// A backward search from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool starts_with(const std::string &text, const std::string &start) { return text.rfind(start, 0) == 0; }

const std::string sparse = "/vsisparse/";

// The files a /vsisparse/ file is made of, as its description names them
// (a region's name relative to the description's directory when it says
// so), each expanded in turn; GDAL itself follows 32 levels at most.
void add_sparse_sources(const std::string &name, std::vector<std::string> &files, int depth) {
  if (!starts_with(name, sparse) || depth > 32) return;
  const std::string description = name.substr(sparse.size());
  CPLPushErrorHandler(CPLQuietErrorHandler);
  CPLXMLNode *root = CPLParseXMLFile(description.c_str());
  CPLPopErrorHandler();
  if (root == nullptr) return;
  for (const CPLXMLNode *region = root->psChild; region != nullptr; region = region->psNext) {
    if (region->eType != CXT_Element) continue;
    std::string source = CPLGetXMLValue(region, "Filename", "");
    if (source.empty()) continue;
    if (std::atoi(CPLGetXMLValue(region, "Filename.relative", "0")) != 0)
      source = CPLFormFilename(CPLGetPath(description.c_str()), source.c_str(), nullptr);
    files.push_back(source);
    add_sparse_sources(source, files, depth + 1);
  }
  CPLDestroyXMLNode(root);
}

}  // namespace

std::vector<std::string> files_of(GDALDataset &dataset) {
  std::vector<std::string> files;
  char **list = dataset.GetFileList();
  for (char **name = list; name != nullptr && *name != nullptr; ++name) files.emplace_back(*name);
  CSLDestroy(list);
  const std::string description = dataset.GetDescription();
  if (files.empty()) files.push_back(description);
  // Its PAM sidecar, which GDAL reads when it is there, and writes: an
  // output of that name would become the dataset's metadata.
  if (!description.empty()) files.push_back(description + ".aux.xml");
  for (std::size_t k = 0, listed = files.size(); k < listed; ++k) add_sparse_sources(files[k], files, 0);
  return files;
}

namespace {

bool is_file(const std::string &path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The archive in "ARCHIVE/INNER" or "{ARCHIVE}/INNER": the shortest leading
// part of the name that is a file.
std::string archive_of(const std::string &rest) {
  // Braces show where the archive's name ends: "{/data/a.zip}/b.tif" gives "/data/a.zip". Without
  // a closing brace no file can be told, and the result is "".
  if (starts_with(rest, "{")) {
    const std::size_t end = rest.find('}');
    return end == std::string::npos ? "" : file_behind(rest.substr(1, end - 1));
  }
  if (starts_with(rest, "/vsi")) {
    for (std::size_t slash = rest.find('/', 5); slash != std::string::npos; slash = rest.find('/', slash + 1)) {
      const std::string behind = file_behind(rest.substr(0, slash));
      if (!behind.empty()) return behind;
    }
    return file_behind(rest);
  }
  // For "/data/a.zip/b.tif" the first part tried is "/data", which is a directory and is passed
  // over, then "/data/a.zip", which is returned if it is a regular file. Starting at position 1
  // skips the leading slash.
  for (std::size_t slash = rest.find('/', 1); slash != std::string::npos; slash = rest.find('/', slash + 1))
    if (is_file(rest.substr(0, slash))) return rest.substr(0, slash);
  // No shorter part is a file, so the whole name is taken, as when an archive is given without an
  // inner name.
  return rest;
}

// A URL's %XX escapes decoded.
std::string decoded(const std::string &text) {
  std::string plain;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '%' && k + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[k + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[k + 2]))) {
      plain += static_cast<char>(std::stoi(text.substr(k + 1, 2), nullptr, 16));
      k += 2;
    } else {
      plain += text[k];
    }
  }
  return plain;
}

// The file of a file:// URL that libcurl reads, or "" for any other URL.
std::string file_of_url(const std::string &url) {
  for (const char *scheme : {"file://localhost/", "file:///"})
    if (starts_with(url, scheme)) return decoded("/" + url.substr(std::strlen(scheme)));
  return "";
}

// The URL of "/vsicurl?url=...&..." or "/vsicurl/URL".
std::string url_of(const std::string &rest) {
  if (!starts_with(rest, "?")) return rest.empty() ? "" : rest.substr(1);
  for (std::size_t at = 1; at < rest.size();) {
    const std::size_t end = std::min(rest.find('&', at), rest.size());
    if (rest.compare(at, 4, "url=") == 0) return decoded(rest.substr(at + 4, end - at - 4));
    at = end + 1;
  }
  return "";
}

// The file in "/vsicrypt/OPTION=VALUE,...,file=NAME", or the whole name
// when it sets no options.
std::string encrypted_file(const std::string &rest) {
  if (starts_with(rest, "file=")) return rest.substr(5);
  const std::size_t at = rest.find(",file=");
  return at == std::string::npos ? rest : rest.substr(at + 6);
}

}  // namespace

std::string file_behind(const std::string &name) {
  if (!starts_with(name, "/vsi")) return name;
  for (const char *archive : {"/vsizip/", "/vsitar/", "/vsi7z/", "/vsirar/"})
    if (starts_with(name, archive)) return archive_of(name.substr(std::string(archive).size()));
  if (starts_with(name, "/vsigzip/")) return file_behind(name.substr(std::string("/vsigzip/").size()));
  if (starts_with(name, "/vsisubfile/")) {
    const std::size_t comma = name.find(',');
    return comma == std::string::npos ? "" : file_behind(name.substr(comma + 1));
  }
  // Its description; the files it is made of are listed by files_of.
  if (starts_with(name, sparse)) return file_behind(name.substr(sparse.size()));
  if (starts_with(name, "/vsicrypt/")) return file_behind(encrypted_file(name.substr(std::strlen("/vsicrypt/"))));
  if (starts_with(name, "/vsistdin/") || starts_with(name, "/vsistdin?")) return "/dev/stdin";
  for (const char *curl : {"/vsicurl", "/vsicurl_streaming"}) {
    if (!starts_with(name, curl)) continue;
    const std::string rest = name.substr(std::strlen(curl));
    if (starts_with(rest, "/") || starts_with(rest, "?")) return file_of_url(url_of(rest));
  }
  return "";  // in memory, or on a network
}
