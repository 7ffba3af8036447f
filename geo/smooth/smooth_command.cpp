/*
 * Declares smooth's command line with CLI11 and turns what was parsed into a SmoothOptions, then
 * words the report printed after the run. The constructor binds most options straight to the
 * fields of `options_`; the rest go to members of their own. Parsing, done by the caller's app,
 * fills them, and only then does options() give the final request. The report text needs no
 * SmoothCommand: it is built from the options and the SmoothReport alone.
 */
#include "smooth_command.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <string>

#include "common/rivers.h"
#include "dem_cells.h"
#include "option_checks.h"
#include "output_statistics.h"

SmoothCommand::SmoothCommand(CLI::App &app) {
  // A reference, not a copy: CLI11 keeps hold of the fields bound below and writes them during
  // parsing, after this constructor has returned.
  SmoothOptions &o = options_;
  // The app owns the subcommand and its options, so the raw pointers kept in this class are good
  // only while `app` lives.
  CLI::App *command =
      app.add_subcommand("smooth", "A GeoTIFF DEM and its rivers to a smoothed GeoTIFF, in one command");
  command_ = command;
  command->footer(
      "Smooths the DEM as it is: a float DEM as float (decimals kept), an integer DEM in cells as wide as its\n"
      "type (16 bits for Byte and UInt16, 32 bits for the others, so negative elevations just work; a DEM of\n"
      "UInt32, Int64 or UInt64 cells whose valid values do not fit 32 bits is refused), written in the DEM's\n"
      "type, with its scale, offset, unit and description. Integer estimates are rounded to the nearest\n"
      "integer, halves away from zero; --rounding truncate gives the program's cells instead. Nodata cells\n"
      "(the DEM's nodata value, also from its .aux.xml, NaN, infinities, or GDAL's mask band) stay nodata and\n"
      "are left out of their neighbours' windows, which are renormalised over their valid cells; a window\n"
      "without nodata gives the program's estimate exactly. River cells (or the cells of MASK.tif equal to C)\n"
      "keep their elevation; without either, every cell is smoothed. With --bits, --scale or --nodata-value,\n"
      "the cells are import's instead: smooth --rounding truncate then gives the cells of import, mask, the\n"
      "program (window size N, mask code 1 or C) and export --like DEM.tif with the same options, bit for\n"
      "bit, and refuses nodata and out-of-range cells with their count, as import refuses them, unless\n"
      "--nodata-value or --clamp says what to do. The DEM is read, smoothed on every core and written in\n"
      "bands of lines, so memory depends on the columns, not the lines. OUT.tif (named .tif or .tiff) is a\n"
      "tiled GeoTIFF, DEFLATE with a predictor, BIGTIFF=IF_SAFER, compressed on every core, with its\n"
      "statistics (with --of COG, GDAL's Cloud Optimized GeoTIFF with overviews, the same compression;\n"
      "options that would reproject or re-tile it are refused, and a lossy codec leaves the statistics out);\n"
      "it is written under a temporary name beside it and renamed only when complete.\n"
      "OUT.tif has one band: the DEM's first, or band B of a DEM of several with -b B.\n"
      "import's --nodata-fill is not offered: GDAL's filling needs the whole raster at once, since a nodata\n"
      "cell may take its value from cells anywhere in it. Band height, for tests only: the environment\n"
      "variable DORVELUNE_GEO_BAND_LINES=L.");
  command->add_option("DEM.tif", o.dem, "The DEM, any raster GDAL reads")->required();
  command->add_option("OUT.tif", o.out, "The smoothed GeoTIFF to write (.tif or .tiff)")->required();
  command
      ->add_option("-n", o.n,
                   "Window size, 2 to 33: the smoothing spreads over about sqrt(n)/2 cells (how to choose it: "
                   "docs/choosing-n.md)")
      ->required()
      ->check(number_check("a window size, a whole number from 2 to 33", INT_MIN, INT_MAX, true));
  // The option is kept because its value cannot tell `-b 1` from no -b at all; options() asks its
  // count instead.
  channel_ = command->add_option("-b", o.channel, "The band of DEM.tif that holds the elevations, 1 (the default) or more")
                 ->check(number_check("a band number, a whole number from 1", 1, INT_MAX, true));
  // Declared ahead of --buffer, --all-touched and --layer, whose needs() take this pointer: giving
  // one of them without --rivers is a parse error.
  CLI::Option *rivers =
      command->add_option("--rivers", o.rivers, "River lines in any vector format GDAL reads: their cells are kept");
  command->add_option("--buffer", o.buffer, buffer_help)
      ->check(number_check("a distance in metres", 0))
      ->needs(rivers);
  command->add_flag("--all-touched", o.all_touched, "Every cell a river touches, not only those whose centre it passes")
      ->needs(rivers);
  command->add_option("--layer", o.layer, "The layer of RIVERS to use when it has several")->needs(rivers);
  CLI::Option *mask =
      command->add_option("--mask", o.mask, "A raster on exactly the DEM's grid: its cells equal to C are kept");
  // The default does not count as the option being given, so needs(mask) does not ask for --mask
  // on a command line without --mask-code.
  command->add_option("--mask-code", o.mask_code, "The mask value C that keeps a cell")
      ->check(number_check("a mask code, a whole number", INT_MIN, INT_MAX, true))
      ->default_val(1)
      ->needs(mask);
  // CLI11 makes an exclusion mutual, so one call refuses the pair in whichever order they are
  // given.
  rivers->excludes(mask);
  bits_ = command->add_option("--bits", o.bits, "Smooths in import's cells of this width (16 or 32)")
      ->check(name_check("16 or 32", {"16", "32"}));
  // For a double, min() is the smallest positive normal number, about 2.2e-308, not the most
  // negative one: as the lower limit it keeps out 0 and negative scales.
  scale_ = command
               ->add_option("--scale", o.scale,
                            "Smooths in import's cells, elevations multiplied by S and rounded; undone on output")
               ->check(number_check("a scale, a positive number", std::numeric_limits<double>::min()));
  replace_ = command->add_option("--nodata-value", replacement_,
                                 "Smooths in import's cells, nodata cells taking this elevation; they stay nodata in OUT.tif")
                 ->check(number_check("an elevation"));
  command
      ->add_option("--rounding", rounding_,
                   "An integer DEM's estimates: nearest (halves away from zero, the default) or truncate (toward "
                   "zero: the program's cells, as import, the program and export give them)")
      ->check(name_check("nearest or truncate", {"nearest", "truncate"}))
      ->default_val("nearest");
  command->add_flag("--clamp", o.clamp, "Values beyond the cell width take its nearest limit instead of being refused");
  // default_str sets only the default shown in the help; the value used without --of is the
  // initialiser of `format_`. The two must be changed together.
  command->add_option("--of", format_, "GTiff, or COG: a Cloud Optimized GeoTIFF with overviews (GDAL's COG driver)")
      ->check(name_check("GTiff or COG", {"GTiff", "COG"}))
      ->default_str("GTiff");
  command->add_option("--co", o.creation, "A GDAL creation option NAME=VALUE of OUT.tif, over the defaults (repeatable)");
  command
      ->add_option("--threads", o.threads,
                   "Threads for the smoothing, the decoding and the compression; 0: one per CPU the process may use")
      ->check(number_check("a number of threads (0: one per CPU)", 0, INT_MAX, true))
      ->default_val(0);
  refuse_empty_values(*command);
}

// Works on a copy, so it can be called again with the same result. Before parsing, every count is
// 0 and the defaults come back.
SmoothOptions SmoothCommand::options() const {
  SmoothOptions options = options_;
  // The count decides, not the value: 0 is a real elevation, so `--nodata-value 0` must differ
  // from leaving the option out.
  if (replace_->count() > 0) options.nodata_replacement = replacement_;
  options.channel_chosen = channel_->count() > 0;
  // Any one of the three is enough, whatever its value: `--scale 1` alone also turns import's
  // cells on.
  options.import_cells = bits_->count() > 0 || scale_->count() > 0 || replace_->count() > 0;
  options.rounding = rounding_named(lower_case(rounding_)).value_or(default_rounding);
  options.format = lower_case(format_) == "cog" ? OutputFormat::cog : OutputFormat::gtiff;
  return options;
}

namespace {

// printf's text, appended to `text`.
__attribute__((format(printf, 2, 3))) void append(std::string &text, const char *format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  // The measuring call below uses up `arguments`, so the writing call needs a copy taken
  // beforehand; reading the same list twice is undefined.
  std::va_list again;
  va_copy(again, arguments);
  // With no buffer and size 0, vsnprintf writes nothing and returns the length needed, without the
  // terminating null, or a negative number on failure.
  const int size = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  // An empty result or a failed format leaves `text` as it was.
  if (size > 0) {
    const std::size_t at = text.size();
    // One byte more than the text, for the null vsnprintf writes, cut off again below. With 10
    // characters present and 5 to add, the string grows to 16, is written from 10, and ends at 15.
    text.resize(at + static_cast<std::size_t>(size) + 1);
    std::vsnprintf(text.data() + at, static_cast<std::size_t>(size) + 1, format, again);
    text.resize(at + static_cast<std::size_t>(size));
  }
  va_end(again);
}

}  // namespace

std::string smooth_report_text(const SmoothOptions &options, const SmoothReport &report) {
  std::string text;
  if (options.quiet) return text;
  append(text, "%s: %s cells, %d lines x %d columns, window size %d\n", options.out.c_str(),
         GDALGetDataTypeName(report.type), report.lines, report.columns, options.n);
  append(text,
         "%lld cells smoothed, %lld kept (rivers or mask), %lld nodata; %lld of the smoothed next to nodata "
         "(their windows use only valid cells)\n",
         report.smoothed, report.kept, report.nodata_cells, report.renormalised);
  // Skipped when no cell was compared, as there is then no average to give. The strings made by
  // change_text last until the whole append call ends, so their c_str() pointers hold while it
  // formats.
  if (report.change.cells > 0)
    append(text, "the smoothing changed the smoothed cells by %s on average, %s RMS, %s at most\n",
           change_text(mean_change(report.change)).c_str(), change_text(rms_change(report.change)).c_str(),
           change_text(report.change.largest).c_str());
  // Seventeen significant digits identify a double exactly, while %g drops trailing zeros: -9999
  // still prints as -9999.
  if (report.moved_off_nodata > 0)
    append(text, "%lld smoothed cells came out as the nodata value %.17g and were moved beside it\n",
           report.moved_off_nodata, report.nodata_value);
  if (report.infinite > 0) append(text, "%lld of the nodata cells held an infinity\n", report.infinite);
  if (!report.lossy.empty())
    append(text, "no statistics written: %s is lossy, so the cells of %s are not those smoothed\n",
           report.lossy.c_str(), options.out.c_str());
  // Both are needed: a replacement may have been asked for on a DEM where no nodata cell was met.
  if (report.replaced && report.nodata > 0) append(text, "%lld nodata cells were replaced\n", report.nodata);
  if (report.clamped > 0) append(text, "%lld cells were clamped\n", report.clamped);
  // Repeats the kept count under the rivers' name, which is sound because --rivers and --mask
  // exclude each other. Unlike the optional lines above, it is printed even when the count is 0.
  if (!options.rivers.empty()) append(text, "%lld river cells kept\n", report.kept);
  return text;
}
