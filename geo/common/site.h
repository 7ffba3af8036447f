// The program's file set seen from this tool: the images directory, a site's
// rasters with their descriptive files, the scale its elevations were
// imported at, and the rule that no output may be an input.
#pragma once

#include <gdal.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fileset.h"

class GDALDataset;

// $DORVELUNE_IMAGES, or $HOME/images when it is unset, as the program finds it.
std::filesystem::path images_directory();
// A site is a directory of the images directory; its name may not climb out.
std::filesystem::path site_directory(const std::string &site);

// The raster file of a name and a cell width (16 or 32 bits), and the
// descriptive file and the georeferencing header that go with a raster.
std::filesystem::path dem_raster(const std::filesystem::path &site, const std::string &name, int bits);
std::filesystem::path mask_raster(const std::filesystem::path &site, const std::string &name);
std::filesystem::path descr_of(const std::filesystem::path &raster);
std::filesystem::path header_of(const std::filesystem::path &raster);

// A raster of a site with its descriptive values, every cell widened to 32
// bits (16-bit cells are unsigned, as the program reads them).
struct SiteRaster {
  std::filesystem::path raster;
  Descriptive descr;
  std::vector<std::int32_t> cells;
};

// A DEM is named without its suffix, and found as NAME_m2.raw or NAME_m4.raw;
// "NAME_m2.raw" or "NAME_m4.raw" picks one where both exist.
SiteRaster read_site_dem(const std::filesystem::path &site, const std::string &name);
SiteRaster read_site_mask(const std::filesystem::path &site, const std::string &name);

// Creates the site, and the images directory, where they do not exist yet.
void make_site(const std::filesystem::path &site);

void write_descr(const std::filesystem::path &path, const Descriptive &descr);

// A raster made by this tool, its ENVI header and its descriptive file,
// and the site's scale record when `scale` is given: all of them or none,
// and the previous ones whole until the new ones replace them, even when
// the process is killed (see staged_files.h). The site is created first
// where it does not exist, and removed again on a failure.
//
// Every read of a site's files (here and in import and mask) first finishes
// what a killed run decided there (recover_site).
void write_site_raster(GDALDataset &grid, const std::filesystem::path &raster, const Descriptive &descr,
                       GDALProgressFunc progress, std::optional<double> scale = std::nullopt);

// The cells of a site are its elevations multiplied by the scale given at
// import; the site keeps it in this file, 1 when it is absent.
std::filesystem::path scale_record(const std::filesystem::path &site);
double read_site_scale(const std::filesystem::path &site);

// Refuses, before anything is written, an output that is one of the inputs.
// Inputs are compared as files (device and inode), archives for the names
// inside them, whatever names lead to them.
void refuse_overwrite(const std::vector<std::filesystem::path> &outputs, const std::vector<std::string> &inputs);
// Refuses an output of export or preview that would be one of the site's
// own files (a raster, a header, a descriptive file, the scale record),
// whether it exists yet or not.
void refuse_site_files(const std::string &out, const std::filesystem::path &site);

// Names given on the command line are used as the program uses typed names.
void check_name(const std::string &name, const char *what);
