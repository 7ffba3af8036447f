// What the library has to say that is not a failure (failures are thrown,
// as GeoError): a cell type wider than asked, a channel left out, GDAL's own
// warnings. Each goes to the handler the caller set; the programs print
// it as a line of their own, the Python module passes it on to Python.
// Without a handler nothing is shown.
#pragma once

#include <string>

using WarningHandler = void (*)(const std::string &text);

// Set once, before the work starts: warnings may come from any thread.
void set_warning_handler(WarningHandler handler);

void warn(const std::string &text);
