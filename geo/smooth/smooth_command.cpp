#include "smooth_command.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "common/console_line.h"

int CPL_STDCALL smooth_progress(double fraction, const char *, void *) {
  static int shown = -1;  // the last of 40 steps printed
  const int step = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 40);
  for (; shown < step; ++shown) {
    const int next = shown + 1;
    if (next % 4 == 0)
      std::fprintf(stderr, "%d", next / 4 * 10);
    else
      std::fputc('.', stderr);
  }
  set_progress_mid_line(fraction < 1);
  if (fraction >= 1) std::fputs(" - done.\n", stderr);
  std::fflush(stderr);
  return TRUE;
}

bool smooth_progress_mid_line() { return progress_mid_line(); }

SmoothCommand::SmoothCommand(CLI::App &app) {
  SmoothOptions &o = options_;
  CLI::App *command =
      app.add_subcommand("smooth", "A GeoTIFF DEM and its rivers to a smoothed GeoTIFF, in one command");
  command_ = command;
  command->footer(
      "Gives the cells of import, mask, the program (window size N, mask code 1 or C) and export --like DEM.tif\n"
      "with the same options, bit for bit, for DEMs of any size: the DEM is read, smoothed on every core and\n"
      "written in bands of lines, so memory depends on the columns, not the lines. River cells (or the cells\n"
      "of MASK.tif equal to C) keep their elevation; without either, every cell is smoothed. OUT.tif is a\n"
      "tiled GeoTIFF, DEFLATE with a predictor, BIGTIFF=IF_SAFER, compressed on every core (with --of COG,\n"
      "GDAL's Cloud Optimized GeoTIFF with overviews, the same compression); it is written under a\n"
      "temporary name beside it and renamed only when complete. Nodata and out-of-range cells are\n"
      "refused with their count, as import refuses them, unless --nodata-value or --clamp says what to do.\n"
      "import's --nodata-fill is not offered: GDAL's filling needs the whole raster at once, since a nodata\n"
      "cell may take its value from cells anywhere in it. Band height, for tests only: the environment\n"
      "variable DORVELUNE_GEO_BAND_LINES=L.");
  command->add_option("DEM.tif", o.dem, "The DEM, any raster GDAL reads")->required();
  command->add_option("OUT.tif", o.out, "The smoothed GeoTIFF to write")->required();
  command->add_option("-n", o.n, "Window size, 2 to 33")->required();
  CLI::Option *rivers =
      command->add_option("--rivers", o.rivers, "River lines in any vector format GDAL reads: their cells are kept");
  command->add_option("--buffer", o.buffer, "Widens every river by this many metres on each side")
      ->check(CLI::NonNegativeNumber)
      ->needs(rivers);
  command->add_flag("--all-touched", o.all_touched, "Every cell a river touches, not only those whose centre it passes")
      ->needs(rivers);
  command->add_option("--layer", o.layer, "The layer of RIVERS to use when it has several")->needs(rivers);
  CLI::Option *mask =
      command->add_option("--mask", o.mask, "A raster on exactly the DEM's grid: its cells equal to C are kept");
  command->add_option("--mask-code", o.mask_code, "The mask value C that keeps a cell")->default_val(1)->needs(mask);
  rivers->excludes(mask);
  command->add_option("--bits", o.bits, "Cell width of the smoothing, as import's")
      ->check(CLI::IsMember({16, 32}))
      ->default_val(16);
  command->add_option("--scale", o.scale, "Elevations are multiplied by S and rounded, as import does; undone on output")
      ->check(CLI::PositiveNumber)
      ->default_val(1);
  replace_ = command->add_option("--nodata-value", replacement_,
                                 "Nodata cells take this elevation for the smoothing; they stay nodata in OUT.tif");
  command->add_flag("--clamp", o.clamp, "Values beyond the cell width take its nearest limit instead of being refused");
  const std::map<std::string, OutputFormat> formats = {{"GTiff", OutputFormat::gtiff}, {"COG", OutputFormat::cog}};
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

SmoothOptions SmoothCommand::options() const {
  SmoothOptions options = options_;
  if (replace_->count() > 0) options.nodata_value = replacement_;
  return options;
}

void print_smooth_report(const SmoothOptions &options, const SmoothReport &report) {
  if (options.quiet) return;
  std::printf("%s: %s cells, %d lines x %d columns, window size %d\n", options.out.c_str(),
              GDALGetDataTypeName(report.type), report.lines, report.columns, options.n);
  if (report.nodata > 0) std::printf("%lld nodata cells were replaced\n", report.nodata);
  if (report.clamped > 0) std::printf("%lld cells were clamped\n", report.clamped);
  if (!options.rivers.empty()) std::printf("%lld river cells kept\n", report.river_cells);
}
