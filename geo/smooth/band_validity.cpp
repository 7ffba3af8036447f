// Which held cells of a block are valid: GDAL's mask band of the DEM
// channel (every cell, the nodata value, or the band read), then NaN and
// the infinities, which hold no elevation, declared nodata or not.
#include <algorithm>
#include <cmath>
#include <limits>

#include "band_reader.h"
#include "common/dem_type.h"

void BandReader::find_validity(Direct direct, BandWork &work) {
  const std::size_t held = work.held_cells();
  if (all_valid_)
    valid_.assign(held, 255);
  else if (nodata_value_only_)
    mark_nodata_value(direct, work, held);
  else
    read_held(*elevations_.GetMaskBand(), work, GDT_Byte, valid_, held_[work.block_index].validity);
  if (direct == Direct::floats) {
    const float *elevations = work.planes<float>().dem.data();
    for (std::size_t k = 0; k < held; ++k)
      if (!std::isfinite(elevations[k])) valid_[k] = 0;
  } else if (direct == Direct::none) {
    const double *elevations = values_.data();
    for (std::size_t k = 0; k < held; ++k)
      if (!std::isfinite(elevations[k])) valid_[k] = 0;
  }
}

// The mask band of a nodata value, without reading the DEM a second time:
// the cells that equal it in the DEM's own type (NaN matches NaN).
void BandReader::mark_nodata_value(Direct direct, const BandWork &work, std::size_t held) {
  valid_.assign(held, 255);
  const double nodata = declared_nodata(elevations_).value_or(std::numeric_limits<double>::quiet_NaN());
  if (std::isnan(nodata)) return;  // the NaN cells are marked below, as every float DEM's
  if (direct == Direct::integers) {
    if (nodata != std::trunc(nodata) || nodata < INT32_MIN || nodata > INT32_MAX) return;
    const auto value = static_cast<std::int32_t>(nodata);
    const std::int32_t *cells = work.planes<std::int32_t>().dem.data();
    for (std::size_t k = 0; k < held; ++k) valid_[k] = cells[k] == value ? 0 : 255;
  } else if (direct == Direct::floats || r_.reference_type == GDT_Float32) {
    const auto value = static_cast<float>(nodata);
    if (direct == Direct::floats) {
      const float *cells = work.planes<float>().dem.data();
      for (std::size_t k = 0; k < held; ++k) valid_[k] = cells[k] == value ? 0 : 255;
    } else {
      for (std::size_t k = 0; k < held; ++k) valid_[k] = static_cast<float>(values_[k]) == value ? 0 : 255;
    }
  } else {
    for (std::size_t k = 0; k < held; ++k) valid_[k] = values_[k] == nodata ? 0 : 255;
  }
}

// What the later stages take of the validity: the plane the windows leave
// nodata out by, and the result lines written as nodata.
void BandReader::keep_validity_planes(BandWork &work) {
  const std::size_t cells = work.result_cells();
  const std::size_t own_first = work.own_first();
  // Smoothed as it is, the DEM's nodata cells are left out of the windows.
  const bool own_cells = r_.path != CellPath::import;
  if (own_cells && std::find(valid_.begin(), valid_.end(), std::uint8_t{0}) != valid_.end())
    work.validity = valid_;
  else
    work.validity.clear();
  // NaN and infinities are nodata too, declared or not: a float DEM's holes stay holes.
  work.holes.clear();
  if (r_.has_nodata || GDALDataTypeIsFloating(r_.reference_type) || (own_cells && !all_valid_)) {
    work.holes.resize(cells);
    for (std::size_t k = 0; k < cells; ++k) work.holes[k] = valid_[own_first + k] == 0;
  }
}
