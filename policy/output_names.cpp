/*
 * Checks an output's name and its creation options before they are used. Both refusal functions
 * return the message to show, or nullopt when they have no objection, while lossy_option returns
 * the setting that would alter cell values. Names and values are compared in upper case, so the
 * spelling's case does not matter. Options are judged one at a time for warping, but as a whole
 * list for loss, since one option can change what another means.
 */
#include "output_names.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace {

// The parameter is unsigned char because toupper is undefined for negative values, which the bytes
// of a UTF-8 name can be where char is signed.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

bool ends_with(const std::string &text, const std::string &end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Without an equals sign, find gives npos and the whole option is the name; "compress=lzw" gives
// COMPRESS.
std::string name_of(const std::string &option) { return upper(option.substr(0, option.find('='))); }

std::string value_of(const std::string &option) {
  const std::size_t equals = option.find('=');
  return equals == std::string::npos ? "" : upper(option.substr(equals + 1));
}

// The value the last of the options gives NAME, or "" when none does.
std::string value_named(const std::vector<std::string> &options, const std::string &name) {
  std::string value;
  // There is no early exit, so a later option overrides an earlier one, even with an empty value.
  for (const std::string &option : options)
    if (name_of(option) == name) value = value_of(option);
  return value;
}

bool yes(const std::string &value) { return value == "YES" || value == "TRUE" || value == "ON" || value == "1"; }

}  // namespace

std::optional<std::string> refuse_output_name(const std::string &out) {
  const std::string name = upper(out);
  if (ends_with(name, ".TIF") || ends_with(name, ".TIFF")) return std::nullopt;
  return out + " is not named as a GeoTIFF: the output is a GeoTIFF, so its name must end in .tif or .tiff";
}

std::optional<std::string> refuse_creation_option(const std::string &option, const std::string &out) {
  // The Cloud Optimized GeoTIFF driver's options that warp its raster.
  static const char *const warping[] = {"TARGET_SRS", "TILING_SCHEME", "EXTENT", "RES", "ZOOM_LEVEL",
                                        "ZOOM_LEVEL_STRATEGY", "ALIGNED_LEVELS", "WARP_RESAMPLING"};
  const std::string name = name_of(option);
  for (const char *refused : warping)
    if (name == refused)
      return "--co " + name + " would reproject, re-tile or crop " + out +
             ", so that its cells would no longer be the smoothed grid; warp the result afterwards instead";
  return std::nullopt;
}

std::optional<std::string> lossy_option(const std::vector<std::string> &options) {
  // These two count whatever their value or the compression, and are returned as the user wrote
  // them.
  for (const std::string &option : options)
    if (name_of(option) == "DISCARD_LSB" || name_of(option) == "NBITS") return option;
  const std::string compress = value_named(options, "COMPRESS");
  const std::string shown = "COMPRESS=" + compress;
  if (compress == "JPEG") return shown;
  // With neither WEBP_LOSSLESS nor QUALITY given, WEBP is reported as lossy.
  if (compress == "WEBP" && !yes(value_named(options, "WEBP_LOSSLESS")) && value_named(options, "QUALITY") != "100")
    return shown;
  // The prefix test also takes in names such as LERC_ZSTD. A missing MAX_Z_ERROR is read by atof
  // as 0 and passes, while 0.01 is reported.
  if (compress.rfind("LERC", 0) == 0 && std::atof(value_named(options, "MAX_Z_ERROR").c_str()) > 0)
    return shown + " with MAX_Z_ERROR=" + value_named(options, "MAX_Z_ERROR");
  if (compress == "JXL" && value_named(options, "JXL_LOSSLESS") == "NO") return shown + " with JXL_LOSSLESS=NO";
  return std::nullopt;
}
