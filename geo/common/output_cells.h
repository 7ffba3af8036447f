// The cells of a GeoTIFF made from a site's result: the reference's cell
// type where the values fit it, and the creation options of every output.
#pragma once

#include <gdal.h>

#include <string>
#include <vector>

// The reference's cell type when it holds the result's values low..high; a
// scaled import gives fractions, which an integer reference gets back as
// 32-bit floats; values that do not fit its integers are written as Int32.
GDALDataType output_type(GDALDataType reference, double scale, double low, double high);
// Says so on standard error when the result gets wider cells than its reference.
void warn_wider_cells(GDALDataType reference, GDALDataType type, int low, int high, const std::string &like);

// The value of a result cell where the reference has none: its nodata
// value, or NaN for a float reference that declares none (its NaN cells).
double nodata_on_output(bool has_nodata, double nodata);

// Tiled, DEFLATE with the predictor of the cell type, BigTIFF where needed.
std::vector<std::string> creation_options(GDALDataType type);
