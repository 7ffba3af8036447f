// dorvelune-geo: the way between GIS data and the program's images
// directory. Each subcommand is one callable piece of the library; this file
// only reads the command line, reports, and turns refusals into exit status 1.
#include <CLI/CLI.hpp>
#include <gdal.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "export.h"
#include "gdal_support.h"
#include "import.h"
#include "preview.h"
#include "rasterize.h"
#include "site.h"

namespace {

// A word that names no subcommand is said to be one, rather than leaving
// CLI11 to report the subcommand as missing.
std::string failure(const CLI::App *app, const CLI::Error &error) {
  std::string message = error.what();
  const std::vector<std::string> left = app->remaining();
  if (app->get_subcommands().empty() && !left.empty() && left.front().rfind('-', 0) != 0)
    message = left.front() + " is not a subcommand: import, mask, export or preview";
  return "dorvelune-geo: " + message + "\nRun with --help for more information.\n";
}

void print_descr(const std::filesystem::path &raster, const Descriptive &d) {
  std::printf("%s: %d lines x %d columns, %d byte%s per cell, from %d to %d, pixel size %d m\n", raster.c_str(),
              d.lines, d.columns, d.cell_bytes, d.cell_bytes == 1 ? "" : "s", d.minimum, d.maximum, d.pixel_size);
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"Brings GeoTIFF DEMs and vector rivers into dorvelune's images directory\n"
               "($DORVELUNE_IMAGES, or $HOME/images), and its results back out.",
               "dorvelune-geo"};
  app.failure_message(failure);
  app.require_subcommand(1);
  bool quiet = false;
  app.add_flag("-q,--quiet", quiet, "No progress reports");

  ImportOptions import;
  std::string import_site;
  CLI::App *import_cmd = app.add_subcommand(
      "import", "Writes DEM.tif into SITE as NAME_m2.raw (16 bits) or NAME_m4.raw (32 bits), its descriptive file "
                "NAME_m2.txt or NAME_m4.txt, and an ENVI header NAME_m2.hdr or NAME_m4.hdr that keeps the "
                "georeferencing");
  import_cmd->add_option("DEM.tif", import.dem, "The DEM, any raster GDAL reads")->required();
  import_cmd->add_option("SITE", import_site, "Site directory in the images directory")->required();
  import_cmd->add_option("NAME", import.name, "Name of the DEM in the site, without suffix")->required();
  import_cmd->add_option("--bits", import.bits, "Cell width of the raster")->check(CLI::IsMember({16, 32}))
      ->default_val(16);
  import_cmd->add_option("--scale", import.scale,
                         "Elevations are multiplied by S and rounded to the nearest integer; export divides by it")
      ->check(CLI::PositiveNumber)->default_val(1);
  CLI::Option *fill = import_cmd->add_flag("--nodata-fill", import.nodata_fill,
                                           "Nodata cells are filled from their neighbours (GDAL's nodata filling)");
  double nodata_value = 0;
  CLI::Option *replace =
      import_cmd->add_option("--nodata-value", nodata_value, "Nodata cells take this elevation, in the DEM's units");
  fill->excludes(replace);
  import_cmd->add_flag("--clamp", import.clamp,
                       "Values beyond the cell type take its nearest limit instead of being refused");

  MaskOptions mask;
  std::string mask_site;
  CLI::App *mask_cmd = app.add_subcommand(
      "mask", "Rasterizes RIVERS onto the grid of DEM.tif into SITE as NAME.raw (1 on a river, 0 elsewhere), its "
              "descriptive file NAME.txt and an ENVI header NAME.hdr; layers in another coordinate system are "
              "reprojected");
  mask_cmd->add_option("DEM.tif", mask.dem, "The DEM whose grid the mask takes")->required();
  mask_cmd->add_option("RIVERS", mask.rivers, "River lines in any vector format GDAL reads")->required();
  mask_cmd->add_option("SITE", mask_site, "Site directory in the images directory")->required();
  mask_cmd->add_option("NAME", mask.name, "Name of the mask in the site, without suffix")->required();
  mask_cmd->add_option("--buffer", mask.buffer, "Widens every river by this many metres on each side")
      ->check(CLI::NonNegativeNumber);
  mask_cmd->add_flag("--all-touched", mask.all_touched, "Every cell a river touches, not only those it crosses the centre of");
  mask_cmd->add_option("--layer", mask.layer, "The layer of RIVERS to use when it has several");

  ExportOptions exported;
  std::string export_site;
  CLI::App *export_cmd = app.add_subcommand(
      "export", "Writes RESULT of SITE into OUT.tif, a tiled, compressed GeoTIFF with the georeferencing, coordinate "
                "system, nodata cells and cell type of DEM.tif, in its units (the import's --scale undone)");
  export_cmd->add_option("SITE", export_site, "Site directory in the images directory")->required();
  export_cmd->add_option("RESULT", exported.result,
                         "A DEM of the site: NAME, or NAME_m2.raw / NAME_m4.raw where both exist")
      ->required();
  export_cmd->add_option("--like", exported.like, "The reference GeoTIFF the DEM was imported from")->required();
  export_cmd->add_option("OUT.tif", exported.out, "The GeoTIFF to write")->required();

  PreviewOptions preview;
  std::string preview_site;
  std::vector<std::string> preview_tail;
  CLI::App *preview_cmd = app.add_subcommand(
      "preview", "Writes OUT.png: the hillshades of DEM and RESULT side by side with MASK drawn over both, and the "
                 "difference RESULT - DEM in metres on a diverging colour scale");
  preview_cmd->add_option("SITE", preview_site, "Site directory in the images directory")->required();
  preview_cmd->add_option("DEM", preview.dem, "The input DEM of the site")->required();
  preview_cmd->add_option("RESULT", preview.result, "The smoothed DEM of the site")->required();
  preview_cmd->add_option("[MASK] OUT.png", preview_tail, "The mask of the site (optional) and the PNG to write")
      ->expected(1, 2)
      ->required();

  for (CLI::App *command : {import_cmd, mask_cmd, export_cmd, preview_cmd}) command->fallthrough();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    return app.exit(error) == 0 ? 0 : 1;
  }

  const GDALProgressFunc progress = quiet ? GDALDummyProgress : GDALTermProgress;
  int status = 0;
  try {
    start_gdal();
    if (import_cmd->parsed()) {
      import.site = site_directory(import_site);
      if (replace->count() > 0) import.nodata_value = nodata_value;
      const ImportReport report = import_dem(import, progress);
      print_descr(report.raster, report.descr);
      if (report.nodata > 0) std::printf("%lld nodata cells were %s\n", report.nodata, import.nodata_fill ? "filled" : "replaced");
      if (report.clamped > 0) std::printf("%lld cells were clamped\n", report.clamped);
    } else if (mask_cmd->parsed()) {
      mask.site = site_directory(mask_site);
      const MaskReport report = rasterize_rivers(mask, progress);
      print_descr(report.raster, report.descr);
      std::printf("%lld river cells\n", report.river_cells);
    } else if (export_cmd->parsed()) {
      exported.site = site_directory(export_site);
      const ExportReport report = export_result(exported, progress);
      std::printf("%s: %s cells, elevations divided by %g\n", exported.out.c_str(), GDALGetDataTypeName(report.type),
                  report.scale);
    } else if (preview_cmd->parsed()) {
      preview.site = site_directory(preview_site);
      if (preview_tail.size() == 2) preview.mask = preview_tail[0];
      preview.out = preview_tail.back();
      const PreviewReport report = write_preview(preview, progress);
      std::printf("%s: %d x %d pixels, differences from %+g to %+g m\n", preview.out.c_str(), report.layout.width,
                  report.layout.height, -report.legend_metres, report.legend_metres);
    }
  } catch (const std::exception &error) {
    std::fflush(stdout);
    std::fprintf(stderr, "dorvelune-geo: %s\n", error.what());
    status = 1;
  }
  GDALDestroy();
  return status;
}
