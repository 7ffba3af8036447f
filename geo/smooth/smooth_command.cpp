/*
 * Turns smooth's command line into a SmoothOptions and prints the run's progress and its closing
 * report. The constructor binds each option to a member, CLI11 fills those members while it
 * parses, and options() then settles what depends on whether an option was given at all. The
 * progress function is a GDAL callback that keeps its place between calls in a static counter, and
 * the report goes to another stream, so the two never mix.
 */
#include "smooth_command.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "common/console_line.h"
#include "common/rivers.h"

int CPL_STDCALL smooth_progress(double fraction, const char *, void *) {
  static int shown = -1;  // the last of 40 steps printed
  // Clamped first, so a fraction outside 0 to 1 cannot run past the 40 steps; 0.33 gives 13.2, cut
  // to step 13.
  const int step = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 40);
  // Catches up on every step since the last call, however far the fraction jumped; a fraction that
  // stands still or falls back prints nothing.
  for (; shown < step; ++shown) {
    const int next = shown + 1;
    // Every fourth step is a multiple of ten per cent: step 20 prints 20 / 4 * 10 = 50, and steps
    // 21 to 23 print dots.
    if (next % 4 == 0)
      std::fprintf(stderr, "%d", next / 4 * 10);
    else
      std::fputc('.', stderr);
  }
  set_progress_mid_line(fraction < 1);
  if (fraction >= 1) std::fputs(" - done.\n", stderr);
  std::fflush(stderr);
  // TRUE tells GDAL to go on; FALSE would cancel the operation.
  return TRUE;
}

bool smooth_progress_mid_line() { return progress_mid_line(); }

// CLI11 keeps references to the members bound here and writes to them during parsing, so this
// object must stay where it is until parsing is over.
SmoothCommand::SmoothCommand(CLI::App &app) {
  SmoothOptions &o = options_;
  CLI::App *command =
      app.add_subcommand("smooth", "A GeoTIFF DEM and its rivers to a smoothed GeoTIFF, in one command");
  command_ = command;
  command->footer(
      "Smooths the DEM as it is: a float DEM as float (decimals kept), an integer DEM in cells as wide as its\n"
      "type (16 bits for Byte and UInt16, 32 bits for the others, so negative elevations just work), written\n"
      "in the DEM's type. Nodata cells (the DEM's nodata value, NaN, or GDAL's mask band) stay nodata and are\n"
      "left out of their neighbours' windows, which are renormalised over their valid cells; a window without\n"
      "nodata gives the program's estimate exactly. River cells (or the cells of MASK.tif equal to C) keep\n"
      "their elevation; without either, every cell is smoothed. With --bits, --scale or --nodata-value, the\n"
      "cells are import's instead: smooth then gives the cells of import, mask, the program (window size N,\n"
      "mask code 1 or C) and export --like DEM.tif with the same options, bit for bit, and refuses nodata and\n"
      "out-of-range cells with their count, as import refuses them, unless --nodata-value or --clamp says\n"
      "what to do. The DEM is read, smoothed on every core and written in bands of lines, so memory depends\n"
      "on the columns, not the lines. OUT.tif is a tiled GeoTIFF, DEFLATE with a predictor, BIGTIFF=IF_SAFER,\n"
      "compressed on every core, with its statistics (with --of COG, GDAL's Cloud Optimized GeoTIFF with\n"
      "overviews, the same compression); it is written under a temporary name beside it and renamed only\n"
      "when complete. import's --nodata-fill is not offered: GDAL's filling needs the whole raster at once,\n"
      "since a nodata cell may take its value from cells anywhere in it. Band height, for tests only: the\n"
      "environment variable DORVELUNE_GEO_BAND_LINES=L.");
  command->add_option("DEM.tif", o.dem, "The DEM, any raster GDAL reads")->required();
  command->add_option("OUT.tif", o.out, "The smoothed GeoTIFF to write")->required();
  command->add_option("-n", o.n, "Window size, 2 to 33")->required();
  CLI::Option *rivers =
      command->add_option("--rivers", o.rivers, "River lines in any vector format GDAL reads: their cells are kept");
  // CLI11 refuses this option without --rivers, as it does the others tied to it by needs().
  command->add_option("--buffer", o.buffer, buffer_help)
      ->check(CLI::NonNegativeNumber)
      ->needs(rivers);
  command->add_flag("--all-touched", o.all_touched, "Every cell a river touches, not only those whose centre it passes")
      ->needs(rivers);
  command->add_option("--layer", o.layer, "The layer of RIVERS to use when it has several")->needs(rivers);
  CLI::Option *mask =
      command->add_option("--mask", o.mask, "A raster on exactly the DEM's grid: its cells equal to C are kept");
  command->add_option("--mask-code", o.mask_code, "The mask value C that keeps a cell")->default_val(1)->needs(mask);
  // The exclusion holds both ways, so a run has rivers, a mask or neither.
  rivers->excludes(mask);
  // The pointer is kept because options() needs to know whether the option was given, which its
  // value alone does not tell.
  bits_ = command->add_option("--bits", o.bits, "Smooths in import's cells of this width (16 or 32)")
      ->check(CLI::IsMember({16, 32}));
  scale_ = command
               ->add_option("--scale", o.scale,
                            "Smooths in import's cells, elevations multiplied by S and rounded; undone on output")
               ->check(CLI::PositiveNumber);
  // Read into a member of its own: 0 is a valid elevation, so only the option's count can tell it
  // from no replacement.
  replace_ = command->add_option("--nodata-value", replacement_,
                                 "Smooths in import's cells, nodata cells taking this elevation; they stay nodata in OUT.tif");
  command
      ->add_option("--rounding", rounding_,
                   "An integer DEM's estimates: truncate (toward zero, the program's rule) or nearest")
      ->check(CLI::IsMember({"truncate", "nearest"}))
      ->default_val("truncate");
  command->add_flag("--clamp", o.clamp, "Values beyond the cell width take its nearest limit instead of being refused");
  const std::map<std::string, OutputFormat> formats = {{"GTiff", OutputFormat::gtiff}, {"COG", OutputFormat::cog}};
  // The transformer stores the enumerator, so "cog" and "COG" both give OutputFormat::cog.
  // default_str only sets the text shown in the help; the default itself is the one SmoothOptions
  // starts with.
  command->add_option("--of", o.format, "GTiff, or COG: a Cloud Optimized GeoTIFF with overviews (GDAL's COG driver)")
      ->transform(CLI::CheckedTransformer(formats, CLI::ignore_case))
      ->default_str("GTiff");
  command->add_option("--co", o.creation, "A GDAL creation option NAME=VALUE of OUT.tif, over the defaults (repeatable)");
  command
      ->add_option("--threads", o.threads,
                   "Threads for the smoothing, the decoding and the compression; 0: one per CPU the process may use")
      ->check(CLI::NonNegativeNumber)
      ->default_val(0);
}

// Works on a copy, so it can be called repeatedly; before parsing the counts are all 0 and it
// would report no import cells.
SmoothOptions SmoothCommand::options() const {
  SmoothOptions options = options_;
  if (replace_->count() > 0) options.nodata_value = replacement_;
  // One of the three is enough: --scale 10 alone sets it and leaves nodata_value untouched.
  // --clamp is not counted.
  options.import_cells = bits_->count() > 0 || scale_->count() > 0 || replace_->count() > 0;
  options.rounding = rounding_ == "nearest" ? Rounding::nearest : Rounding::truncate;
  return options;
}

void print_smooth_report(const SmoothOptions &options, const SmoothReport &report) {
  if (options.quiet) return;
  std::printf("%s: %s cells, %d lines x %d columns, window size %d\n", options.out.c_str(),
              GDALGetDataTypeName(report.type), report.lines, report.columns, options.n);
  std::printf("%lld cells smoothed, %lld kept, %lld nodata, %lld renormalised\n", report.smoothed, report.kept,
              report.nodata_cells, report.renormalised);
  if (report.replaced && report.nodata > 0) std::printf("%lld nodata cells were replaced\n", report.nodata);
  if (report.clamped > 0) std::printf("%lld cells were clamped\n", report.clamped);
  // Depends on the option, not the count, so rivers that keep no cell still show as 0.
  if (!options.rivers.empty()) std::printf("%lld river cells kept\n", report.river_cells);
}
