#include "input_files.h"

#include <sys/stat.h>

#include <optional>

#include "gdal_support.h"

namespace {

// The first part of `path` (cut at a '/') that is no directory, when it is
// no regular file either; "" when there is none. A name inside an archive
// ("a.zip/inner.tif") has its archive as such a part.
std::string special_part(const std::string &path) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    struct stat status {};
    if (stat(part.c_str(), &status) != 0) return "";
    if (!S_ISDIR(status.st_mode)) return S_ISREG(status.st_mode) ? "" : part;
    if (slash == std::string::npos) return "";
  }
}

}  // namespace

void refuse_special_input(const std::string &name) {
  const std::string behind = file_behind(name);
  if (behind.empty()) return;
  const std::string special = special_part(behind);
  if (!special.empty()) throw GeoError(special + " is not a regular file");
}

void refuse_failures_reading(const FailureWatch &watch, const std::string &inputs) {
  if (const std::optional<std::string> failure = watch.first())
    throw GeoError("cannot read " + inputs + ": " + *failure);
}
