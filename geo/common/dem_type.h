// A GDAL channel's cells as the front ends' policy names them, and the nodata
// value a channel declares or is given, whatever its type: a Byte channel that
// declares PIXELTYPE=SIGNEDBYTE holds signed bytes (GDAL before 3.7 has no
// Int8 type), and a 64-bit channel's nodata is read and written as a 64-bit
// integer.
#pragma once

#include <gdal_priv.h>

#include <optional>
#include <string>

#include "dem_cells.h"

// The channel's cell type; complex cells (and types GDAL adds later) are
// refused with the policy's words, naming `dem`.
CellType cell_type_of(GDALRasterBand &channel, const std::string &dem);

// Whether the channel holds signed bytes under GDAL's Byte type.
bool holds_signed_bytes(GDALRasterBand &channel);

// The creation option that makes a Byte channel hold signed bytes.
inline constexpr const char *signed_bytes_option = "PIXELTYPE=SIGNEDBYTE";

// The nodata value the channel declares, if any.
std::optional<double> declared_nodata(GDALRasterBand &channel);

// Declares `nodata` on the channel; false when GDAL refuses it.
bool declare_nodata(GDALRasterBand &channel, double nodata);

// A signed byte read through GDAL's Byte type (0 to 255) as its value.
inline double signed_byte(double stored) { return stored > 127 ? stored - 256 : stored; }

// The channel's scale, offset, unit and description, taken by `target`.
void copy_channel_declarations(GDALRasterBand &source, GDALRasterBand &target);
