// What the GIS front ends write: a GeoTIFF (plain or Cloud Optimized) named
// as one, with creation options that keep its cells those of the smoothed
// grid, and statistics only where they are those of its cells.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The refusal of an output name that does not end in .tif or .tiff (any
// case), or nothing.
std::optional<std::string> refuse_output_name(const std::string &out);

// The refusal of a creation option NAME=VALUE that would reproject, re-tile
// or crop the output, so that its cells would no longer be the DEM's grid,
// or nothing.
std::optional<std::string> refuse_creation_option(const std::string &option, const std::string &out);

// The option of a lossy encoding among NAME=VALUE options (COMPRESS=JPEG,
// DISCARD_LSB=...), whose cells differ from the ones written: the
// statistics of the written cells are then not the file's. Nothing when
// every cell is kept as written.
std::optional<std::string> lossy_option(const std::vector<std::string> &options);
