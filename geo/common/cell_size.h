// The pixel size of a descriptive file, in metres, from a grid's geotransform
// and coordinate system.
#pragma once

#include <ogr_spatialref.h>

// The side of a square with the ground area of one cell at the centre of the
// grid: cells of geographic grids are narrower east-west than north-south,
// and the descriptive file has room for one size only. Without a coordinate
// system the geotransform's units are taken as metres.
double cell_size_metres(const double geotransform[6], const OGRSpatialReference *srs, int lines, int columns);
