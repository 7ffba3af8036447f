/*
 * Maps a GDAL band's type to CellType and carries nodata and the other declarations between bands.
 * Nodata passes through here as a double whatever the band's type, so the 64-bit integer bands
 * need GDAL's own integer calls on both sides. cell_type_of is the gate: a type it does not list
 * ends in a GeoError.
 */
#include "dem_type.h"

#include <cstdint>
#include <cstring>

#include "gdal_support.h"

bool holds_signed_bytes(GDALRasterBand &channel) {
  if (channel.GetRasterDataType() != GDT_Byte) return false;
  // GDAL reports such a band as plain Byte; only this metadata item tells the two apart.
  const char *pixel_type = channel.GetMetadataItem("PIXELTYPE", "IMAGE_STRUCTURE");
  return pixel_type != nullptr && std::strcmp(pixel_type, "SIGNEDBYTE") == 0;
}

CellType cell_type_of(GDALRasterBand &channel, const std::string &dem) {
  const GDALDataType type = channel.GetRasterDataType();
  switch (type) {
    case GDT_Byte:
      return holds_signed_bytes(channel) ? CellType::int8 : CellType::uint8;
    case GDT_UInt16: return CellType::uint16;
    case GDT_Int16: return CellType::int16;
    case GDT_UInt32: return CellType::uint32;
    case GDT_Int32: return CellType::int32;
    case GDT_UInt64: return CellType::uint64;
    case GDT_Int64: return CellType::int64;
    case GDT_Float32: return CellType::float32;
    case GDT_Float64: return CellType::float64;
    default: break;
  }
  // GDAL may have no name for a type, hence the fallback to "unknown".
  const char *name = GDALGetDataTypeName(type);
  throw GeoError(not_elevations(dem, GDALDataTypeIsComplex(type) ? std::string("complex ") + name
                                                                  : name != nullptr ? name : "unknown"));
}

std::optional<double> declared_nodata(GDALRasterBand &channel) {
  int declared = FALSE;
  double nodata = 0;
  // Above 2^53 the conversion to double rounds: a declared 9007199254740993 comes back as
  // 9007199254740992.
  if (channel.GetRasterDataType() == GDT_Int64)
    nodata = static_cast<double>(channel.GetNoDataValueAsInt64(&declared));
  else if (channel.GetRasterDataType() == GDT_UInt64)
    nodata = static_cast<double>(channel.GetNoDataValueAsUInt64(&declared));
  else
    nodata = channel.GetNoDataValue(&declared);
  if (declared == FALSE) return std::nullopt;
  return nodata;
}

bool declare_nodata(GDALRasterBand &channel, double nodata) {
  if (channel.GetRasterDataType() == GDT_Int64)
    return channel.SetNoDataValueAsInt64(static_cast<std::int64_t>(nodata)) == CE_None;
  // As a double the literal rounds up to 2^64, which no uint64_t holds, so casting it would be
  // undefined. UINT64_MAX read by declared_nodata becomes that same 2^64, and this branch turns it
  // back into UINT64_MAX.
  if (channel.GetRasterDataType() == GDT_UInt64)
    return channel.SetNoDataValueAsUInt64(
               nodata >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(nodata)) == CE_None;
  return channel.SetNoDataValue(nodata) == CE_None;
}

void copy_channel_declarations(GDALRasterBand &source, GDALRasterBand &target) {
  int has_scale = FALSE, has_offset = FALSE;
  const double scale = source.GetScale(&has_scale);
  const double offset = source.GetOffset(&has_offset);
  // A scale of 1 and an offset of 0 change nothing, so they are not written to the target.
  if (has_scale != FALSE && scale != 1) target.SetScale(scale);
  if (has_offset != FALSE && offset != 0) target.SetOffset(offset);
  if (const char *unit = source.GetUnitType(); unit != nullptr && *unit != '\0') target.SetUnitType(unit);
  if (const char *description = source.GetDescription(); description != nullptr && *description != '\0')
    target.SetDescription(description);
}
