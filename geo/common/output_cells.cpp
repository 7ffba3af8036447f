#include "output_cells.h"

#include <limits>

#include "warnings.h"

namespace {

// GDAL counts complex integers as integers too, so they are excluded separately.
bool is_integer(GDALDataType type) { return GDALDataTypeIsInteger(type) && !GDALDataTypeIsComplex(type); }

bool fits(GDALDataType type, double low, double high) {
  switch (type) {
    case GDT_Byte: return low >= 0 && high <= 255;
    case GDT_UInt16: return low >= 0 && high <= 65535;
    case GDT_Int16: return low >= -32768 && high <= 32767;
    case GDT_UInt32: return low >= 0;
    case GDT_Int32: return true;
    case GDT_UInt64: return low >= 0;
    case GDT_Int64: return true;
    default: return false;
  }
}

}  // namespace

GDALDataType output_type(GDALDataType reference, double scale, double low, double high) {
  if (reference == GDT_Float32 || reference == GDT_Float64) return reference;
  if (scale != 1 || !is_integer(reference)) return GDT_Float32;
  // For an Int16 reference, values from -5 to 300 keep Int16, while -5 to 40000 pass 32767 and
  // give Int32.
  return fits(reference, low, high) ? reference : GDT_Int32;
}

double nodata_on_output(bool has_nodata, double nodata) {
  return has_nodata ? nodata : std::numeric_limits<double>::quiet_NaN();
}

std::vector<std::string> creation_options(GDALDataType type) {
  return {"TILED=YES", "COMPRESS=DEFLATE", GDALDataTypeIsFloating(type) ? "PREDICTOR=3" : "PREDICTOR=2",
          "BIGTIFF=IF_SAFER"};
}

void warn_wider_cells(GDALDataType reference, GDALDataType type, int low, int high, const std::string &like) {
  if (type == GDT_Int32 && reference != GDT_Int32)
    warn("the values " + std::to_string(low) + " to " + std::to_string(high) + " do not fit the cells of " + like +
         ": written as 32-bit integers");
}
