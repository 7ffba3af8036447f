// What an input must be before GDAL opens it. GDAL reads an input by
// opening it and reading its first bytes: a FIFO would block the run
// forever, and a device or a socket holds no data set at all.
#pragma once

#include <string>

// Refuses, with GeoError "NAME is not a regular file", an input that is a
// FIFO, a socket or a device (or a link to one). For a name that GDAL reads
// through /vsizip/, /vsigzip/... the file behind it is checked (file_behind).
// The first part of the path that is no directory is what is checked, so
// that in "fifo.zip/dem.tif", whose archive is no regular file, the archive
// is. A directory passes (a folder of shapefiles is a data set), so does a
// name in memory or on a network, and a name that does not exist, for GDAL
// to refuse in its own words.
void refuse_special_input(const std::string &name);

class FailureWatch;

// Refuses, with GeoError "cannot read INPUTS: GDAL's reason", once GDAL has
// reported a failure since `watch` began: a driver that cannot read part of
// an input (a geometry it cannot decode, a file cut short) says so and goes
// on, and the run would go on with less than its input holds.
void refuse_failures_reading(const FailureWatch &watch, const std::string &inputs);
