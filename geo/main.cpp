// dorvelune-geo: the way between GIS data and the program's images
// directory. Each subcommand is one callable piece of the library; this file
// only reads the command line, reports, and turns refusals into exit status 1.
#include <CLI/CLI.hpp>
#include <gdal.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/arguments.h"
#include "common/atomic_output.h"
#include "tools/export.h"
#include "common/gdal_support.h"
#include "tools/import.h"
#include "tools/preview.h"
#include "tools/raster_preview.h"
#include "tools/mask.h"
#include "common/machine_limits.h"
#include "common/site.h"
#include "smooth/cog_writer.h"
#include "common/staged_files.h"
#include "common/warnings.h"
#include "console_output.h"
#include "option_checks.h"
#include "smooth/smooth_command.h"

namespace {

// What a subcommand does once its command line is read.
using Action = std::function<void(GDALProgressFunc)>;

// A subcommand's options as CLI11 fills them; the site becomes a directory
// of the images directory only once parsing is over.
template <typename Options>
struct Parsed {
  // CLI11 keeps references to these members and writes through them while parsing, so the object
  // has to stay in place until then. The functions below that use it hold it in a shared_ptr,
  // which their action captures.
  Options options;
  // The word as typed. The preview of two rasters takes it for a file instead, so it need not name
  // a site.
  std::string site;
};

void print_descr(const std::filesystem::path &raster, const Descriptive &d) {
  std::printf("%s: %d lines x %d columns, %d byte%s per cell, from %d to %d, pixel size %d m\n", raster.string().c_str(),
              d.lines, d.columns, d.cell_bytes, d.cell_bytes == 1 ? "" : "s", d.minimum, d.maximum, d.pixel_size);
}

// CLI11 keeps the reference and fills `site` while parsing, after this returns, so it must not be
// a local variable of the caller.
void add_site(CLI::App &command, std::string &site) {
  command.add_option("SITE", site, "Site directory in the images directory")->required();
}

// Declares the subcommand and returns the action to run after parsing. No value is read yet: `o`
// ties the options to the shared object, and the action later finds them filled. The action holds
// `command` as a plain pointer into the app; run() declares the app before its list of actions, so
// the app outlives them.
Action add_import(CLI::App &app) {
  struct Import : Parsed<ImportOptions> {
    double replacement = 0;  // kept only when --nodata-value is given
    // Tells a given 0 from no value, since 0 is an elevation like another: `--nodata-value 0`
    // counts 1 and sets nodata_replacement to 0, while without the option the action leaves
    // nodata_replacement alone.
    CLI::Option *replace = nullptr;
  };
  auto import = std::make_shared<Import>();
  ImportOptions &o = import->options;
  CLI::App *command = app.add_subcommand("import", "A GeoTIFF DEM into a site, as the program's raster");
  command->footer(
      "Writes SITE/NAME_m2.raw (16-bit cells) or SITE/NAME_m4.raw (32-bit cells), its descriptive file (.txt)\n"
      "with the true minimum and maximum and the pixel size in metres, and an ENVI header (.hdr) that keeps the\n"
      "georeferencing for GIS software. Nodata cells and values that do not fit the cells are refused, with\n"
      "their count, unless an option says what to do with them.");
  command->add_option("DEM.tif", o.dem, "The DEM, any raster GDAL reads")->required();
  add_site(*command, import->site);
  command->add_option("NAME", o.name, "Name of the DEM in the site, without suffix")->required();
  command->add_option("--bits", o.bits, "Cell width of the raster")
      ->check(name_check("16 or 32", {"16", "32"}))
      ->default_val(16);
  // numeric_limits<double>::min() is the smallest positive normal double, not the most negative
  // one. As the lower bound it keeps out 0, by which export could not divide.
  command
      ->add_option("--scale", o.scale,
                   "Elevations are multiplied by S and rounded to the nearest integer; export divides by it")
      ->check(number_check("a scale, a positive number", std::numeric_limits<double>::min()))
      ->default_val(1);
  CLI::Option *fill = command->add_flag("--nodata-fill", o.nodata_fill,
                                        "Nodata cells are filled from their neighbours (GDAL's nodata filling)");
  import->replace = command->add_option("--nodata-value", import->replacement,
                                        "Nodata cells take this elevation, in the DEM's units")
                          ->check(number_check("an elevation"));
  // In CLI11 an exclusion holds both ways, so a line with both options is refused while parsing.
  // The action's report relies on it: it says "replaced" whenever --nodata-fill was not given.
  fill->excludes(import->replace);
  command->add_flag("--clamp", o.clamp, "Values beyond the cell type take its nearest limit instead of being refused");
  refuse_empty_values(*command);
  return [command, import](GDALProgressFunc progress) {
    // run() calls the action of each subcommand in turn; only the one named on the command line
    // gets past this test.
    if (!command->parsed()) return;
    ImportOptions &options = import->options;
    // Resolved here and not while parsing, so that an exception from it becomes run()'s error
    // message and exit status 1, not a usage message.
    options.site = site_directory(import->site);
    if (import->replace->count() > 0) options.nodata_replacement = import->replacement;
    const ImportReport report = import_dem(options, progress);
    print_descr(report.raster, report.descr);
    if (report.nodata > 0)
      std::printf("%lld nodata cells were %s\n", report.nodata, options.nodata_fill ? "filled" : "replaced");
    if (report.clamped > 0) std::printf("%lld cells were clamped\n", report.clamped);
  };
}

Action add_mask(CLI::App &app) {
  auto mask = std::make_shared<Parsed<MaskOptions>>();
  MaskOptions &o = mask->options;
  CLI::App *command = app.add_subcommand("mask", "River lines onto a DEM's grid, as the program's mask");
  command->footer(
      "Writes SITE/NAME.raw, 1 on a river and 0 elsewhere, its descriptive file NAME.txt and an ENVI header\n"
      "NAME.hdr. Rivers in another coordinate system than the DEM's are reprojected.");
  command->add_option("DEM.tif", o.dem, "The DEM whose grid the mask takes")->required();
  command->add_option("RIVERS", o.rivers, "River lines in any vector format GDAL reads")->required();
  add_site(*command, mask->site);
  command->add_option("NAME", o.name, "Name of the mask in the site, without suffix")->required();
  // There is no default_val, so the distance that MaskOptions starts with stays in force when the
  // option is not given.
  command->add_option("--buffer", o.buffer, buffer_help)->check(number_check("a distance in metres", 0));
  command->add_flag("--all-touched", o.all_touched, "Every cell a river touches, not only the cells whose centre it passes");
  command->add_option("--layer", o.layer, "The layer of RIVERS to use when it has several");
  refuse_empty_values(*command);
  return [command, mask](GDALProgressFunc progress) {
    if (!command->parsed()) return;
    mask->options.site = site_directory(mask->site);
    const MaskReport report = rasterize_rivers(mask->options, progress);
    print_descr(report.raster, report.descr);
    std::printf("%lld river cells\n", report.river_cells);
  };
}

Action add_export(CLI::App &app) {
  auto exported = std::make_shared<Parsed<ExportOptions>>();
  ExportOptions &o = exported->options;
  CLI::App *command = app.add_subcommand("export", "A raster of a site back into a GeoTIFF");
  command->footer(
      "Writes a tiled, compressed GeoTIFF with the georeferencing, coordinate system, nodata cells and cell\n"
      "type of the reference, in its units: the scale given at import is undone.");
  add_site(*command, exported->site);
  command->add_option("RESULT", o.result, "A DEM of the site: NAME, or NAME_m2.raw / NAME_m4.raw where both exist")
      ->required();
  command->add_option("--like", o.like, "The GeoTIFF the site's DEM was imported from")->required();
  command->add_option("OUT.tif", o.out, "The GeoTIFF to write")->required();
  refuse_empty_values(*command);
  return [command, exported](GDALProgressFunc progress) {
    if (!command->parsed()) return;
    exported->options.site = site_directory(exported->site);
    const ExportReport report = export_result(exported->options, progress);
    // The divisor comes from the report, because export has no --scale option of its own to print.
    std::printf("%s: %s cells, elevations divided by %g\n", exported->options.out.c_str(),
                GDALGetDataTypeName(report.type), report.scale);
  };
}

// One subcommand with two forms that share their positional arguments. CLI11 fills these in the
// order they are added, SITE, DEM, RESULT, MASK, OUT.png, whatever the words mean; the callback
// then sorts them by form, and the action calls the writer of that form. A change to the order or
// number of names has to be made in the callback too.
Action add_preview(CLI::App &app) {
  struct Preview : Parsed<PreviewOptions> {
    // Filled from two sides: CLI11 writes rivers and layer straight into it, and the callback
    // copies the three file names in once the form is known.
    RasterPreviewOptions rasters;
    // Set by the callback during parsing and read by the action, which must not work out the form
    // a second time.
    bool of_rasters = false;
  };
  auto preview = std::make_shared<Preview>();
  PreviewOptions &o = preview->options;
  CLI::App *command = app.add_subcommand("preview", "A picture of what a smoothing did");
  command->footer(
      "Writes OUT.png: the hillshades of DEM and RESULT side by side with MASK drawn over both, and the\n"
      "difference RESULT - DEM in metres on a diverging colour scale (blue lower, red higher) with its legend.\n"
      "With three names, BEFORE.tif AFTER.tif OUT.png, it compares two rasters of one grid instead (any\n"
      "format GDAL reads, any size, read at the picture's resolution): nodata cells are transparent, and\n"
      "--rivers draws river lines over both hillshades.");
  add_site(*command, preview->site);
  command->add_option("DEM", o.dem, "The input DEM of the site; or AFTER.tif, after BEFORE.tif")->required();
  command->add_option("RESULT", o.result, "The smoothed DEM of the site; or OUT.png, after two rasters")->required();
  command->add_option("MASK", o.mask, "The mask of the site, drawn over the hillshades");
  // Not required here: with four names the fourth is OUT.png (see below).
  CLI::Option *out = command->add_option("OUT.png", o.out, "The picture to write");
  CLI::Option *rivers = command->add_option("--rivers", preview->rasters.rivers,
                                            "With two rasters: river lines in any vector format, drawn over both");
  CLI::Option *layer =
      command->add_option("--layer", preview->rasters.layer, "The layer of --rivers to use when it has several");
  refuse_empty_values(*command);
  // The form is known once every name is read: three names whose first is
  // a raster file compare two rasters; otherwise the site form, MASK taken
  // only when five names are given.
  command->callback([preview, command, out, rivers, layer] {
    PreviewOptions &options = preview->options;
    // The 3 stands for SITE, DEM and RESULT, which CLI11 has already checked as required when this
    // callback runs. `S dem result out.png` gives 1 + 0 + 3 = 4; with a mask before the picture it
    // is 1 + 1 + 3 = 5, and then each name already sits in its own place.
    const std::size_t names = command->get_option("MASK")->count() + out->count() + 3;
    if (names == 3 && names_raster_file(preview->site)) {
      preview->of_rasters = true;
      // The names move by one meaning: for `a.tif b.tif out.png`, SITE holds a.tif, DEM holds
      // b.tif and RESULT holds out.png.
      preview->rasters.before = preview->site;
      preview->rasters.after = options.dem;
      preview->rasters.out = options.result;
    } else if (names == 3) {
      // Thrown inside app.parse(), so it reaches the user like CLI11's own errors, through
      // failure(), with exit status 1.
      throw CLI::RequiredError("OUT.png");
    } else if (names == 4) {
      // The fourth name landed in MASK. It has to be cleared after the copy, or the picture's own
      // path would also be taken for the mask.
      options.out = options.mask;
      options.mask.clear();
    }
    // Refused rather than ignored, since the site form never reads `rasters`. When both options
    // are given, the message names --rivers.
    if (!preview->of_rasters && rivers->count() + layer->count() > 0)
      throw CLI::ValidationError((rivers->count() > 0 ? "--rivers" : "--layer") +
                                 std::string(" goes with the preview of two rasters, BEFORE.tif AFTER.tif OUT.png"));
    if (layer->count() > 0 && rivers->count() == 0) throw CLI::ValidationError("--layer", "it picks a layer of --rivers");
  });
  return [command, preview](GDALProgressFunc progress) {
    if (!command->parsed()) return;
    PreviewReport report;
    std::string written;
    if (preview->of_rasters) {
      report = write_raster_preview(preview->rasters, progress);
      written = preview->rasters.out;
    } else {
      // Resolved in this form only: in the other one the word is the path of a raster.
      preview->options.site = site_directory(preview->site);
      report = write_preview(preview->options, progress);
      written = preview->options.out;
    }
    // The scale is symmetric about zero and %+g writes both signs: a legend of 5 metres prints
    // "from -5 to +5 m".
    std::printf("%s: %d x %d pixels, colour scale from %+g to %+g m\n", written.c_str(), report.layout.width,
                report.layout.height, -report.legend_metres, report.legend_metres);
  };
}

// Unlike the others, this subcommand declares and keeps its options in SmoothCommand, which the
// action shares so that they outlive this function.
Action add_smooth(CLI::App &app) {
  auto smooth = std::make_shared<SmoothCommand>(app);
  return [smooth](GDALProgressFunc progress) {
    if (!smooth->parsed()) return;
    SmoothOptions options = smooth->options();
    // The choice of -q reaches this action only as the function it is handed: run() passes
    // term_progress, or GDALDummyProgress when quiet. A third progress function would count as
    // quiet here.
    options.quiet = progress != term_progress;
    if (options.format == OutputFormat::cog) return_large_buffers_to_the_system();
    // `progress` serves only as a switch; the smoothing reports through smooth_progress, or not at
    // all.
    const SmoothReport report = smooth_dem(options, progress == term_progress ? smooth_progress : nullptr);
    // fputs and not printf, so that a % in the text, from a file name for instance, is printed as
    // it stands.
    std::fputs(smooth_report_text(options, report).c_str(), stdout);
  };
}

// A word that names no subcommand is said to be one, rather than leaving
// CLI11 to report the subcommand as missing.
std::string failure(const CLI::App *app, const CLI::Error &error) {
  // Without an argument get_subcommands() lists those found on the command line. If there are none
  // and the first word left over does not begin with a dash, that word was meant as a subcommand:
  // `smoth a.tif` gives "smoth is not a subcommand". An unknown option such as --foo keeps CLI11's
  // message. The list of names in the text must follow the subcommands declared in run().
  std::string message = error.what();
  const std::vector<std::string> left = app->remaining();
  if (app->get_subcommands().empty() && !left.empty() && left.front().rfind('-', 0) != 0)
    message = left.front() + " is not a subcommand: import, mask, export, preview or smooth";
  return "dorvelune-geo: " + message + "\nRun with --help for more information.\n";
}

// Memory that `new` cannot have, wherever it is asked for, ends the run
// at once as well.
void end_without_memory() { end_run_at_once("not enough memory"); }

// Works in two stages with a try block each: parsing, whose errors CLI11 words and prints, then
// the action, whose exceptions become one message and status 1. An exception outside both, or one
// in parsing that is not a ParseError, goes on to main().
int run(int argc, char **argv) {
  CLI::App app{"Brings GeoTIFF DEMs and vector rivers into dorvelune's images directory\n"
               "($DORVELUNE_IMAGES, or $HOME/images), and its results back out; or smooths a GeoTIFF\n"
               "DEM under its rivers in one command (smooth).",
               "dorvelune-geo"};
  app.failure_message(failure);
  // Exactly one, so a single action does any work in the loop below.
  app.require_subcommand(1);
  app.set_version_flag("--version", "dorvelune-geo " DORVELUNE_VERSION);
  // One variable behind the flag of the app and those of the subcommands, so that -q works before
  // or after the subcommand's name.
  bool quiet = false;
  app.add_flag("-q,--quiet", quiet, "No progress reports");
  const std::vector<Action> actions = {add_import(app), add_mask(app), add_export(app), add_preview(app),
                                     add_smooth(app)};
  // With an empty filter get_subcommands() returns the declared ones, parsed or not, so this has
  // to come after the add_ calls.
  for (CLI::App *command : app.get_subcommands({}))
    command->add_flag("-q,--quiet", quiet, "No progress reports");

  remove_outputs_on_signals();
  set_warning_handler(print_message);
  remove_staged_files_on_interrupt();
  on_gdal_fatal(end_run_at_once);
  // operator new calls its handler again and again until memory is found or the handler does not
  // return, so end_without_memory has to end the process. Before this line a failed new still
  // throws bad_alloc, which main() catches.
  std::set_new_handler(end_without_memory);
  try {
    Arguments arguments(argc, argv);
    app.parse(arguments.count(), arguments.values());
  } catch (const CLI::ParseError &error) {
    // CLI11 also reports --help and --version as a ParseError, with exit code 0; its various other
    // codes become 1.
    return app.exit(error) == 0 ? 0 : 1;
  }

  int status = 0;
  try {
    // Started only after a successful parse: help and usage errors return above, where GDAL needs
    // no cleaning up.
    start_gdal();
    for (const Action &action : actions) action(quiet ? GDALDummyProgress : term_progress);
  } catch (const std::exception &error) {
    stop_reporting_signals();
    print_message(reason_of(error));
    status = 1;
  }
  // After a failure this is the second call, following the one in the catch block, so the function
  // has to bear being called twice.
  stop_reporting_signals();
  // No GDAL call may follow; the action has returned or thrown by now.
  GDALDestroy();
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  // Before any thread starts (the C library's arenas, the stacks).
  fit_address_space_limit();
  // What fails before the subcommand runs (the command line's own memory
  // under a tight ulimit -v) is one line as well.
  try {
    // Exceptions of the action itself are handled inside run(); what arrives here comes from
    // building the command line or from parsing it.
    return run(argc, argv);
  } catch (const std::exception &error) {
    stop_reporting_signals();
    std::fprintf(stderr, "dorvelune-geo: %s\n", reason_of(error).c_str());
    return 1;
  }
}
