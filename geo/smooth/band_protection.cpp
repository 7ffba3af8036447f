#include "band_protection.h"

#include <algorithm>
#include <cstring>

#include "river_bands.h"

namespace {

// A block's result lines of a plane of whole lines: its held columns.
void copy_block(const std::vector<std::uint8_t> &lines, const BandWork &work, int columns, std::uint8_t *block) {
  const std::size_t width = work.width();
  for (int i = 0; i < work.band.lines(); ++i)
    std::memcpy(block + static_cast<std::size_t>(i) * width,
                lines.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(columns) +
                    static_cast<std::size_t>(work.block.held_first),
                width);
}

long long own_protected(const BandWork &work) {
  long long count = 0;
  const std::size_t width = work.width();
  for (int i = 0; i < work.band.lines(); ++i) {
    const auto line = work.protection.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(i) * width +
                                                                            work.own_column());
    count += std::count(line, line + work.block.count(), std::uint8_t{1});
  }
  return count;
}

}  // namespace

void ProtectionReader::read(BandWork &work, SmoothTally &tally) {
  work.protection.assign(work.result_cells(), 0);
  if (r_.rivers) {
    burn_rivers(work);
    tally.river_cells += own_protected(work);
  } else if (r_.mask) {
    read_mask(work);
    tally.mask_cells += own_protected(work);
  }
}

// The rivers are burnt over whole lines, as mask burns them: a band's lines
// once, at its first block, whose columns each block then takes.
void ProtectionReader::burn_rivers(BandWork &work) {
  if (work.block.held() == r_.columns) {
    r_.rivers->burn(work.band.first, work.band.lines(), work.protection.data());
    return;
  }
  if (burnt_first_ != work.band.first || burnt_lines_ != work.band.lines()) {
    burnt_.assign(static_cast<std::size_t>(work.band.lines()) * static_cast<std::size_t>(r_.columns), 0);
    r_.rivers->burn(work.band.first, work.band.lines(), burnt_.data());
    burnt_first_ = work.band.first;
    burnt_lines_ = work.band.lines();
  }
  copy_block(burnt_, work, r_.columns, work.protection.data());
}

void ProtectionReader::read_mask(BandWork &work) {
  GDALRasterBand &mask = *r_.mask->GetRasterBand(1);
  const int code = r_.options.mask_code;
  const std::size_t cells = work.result_cells();
  const int width = work.block.held();
  const int lines = work.band.lines();
  const auto read = [&](GDALDataType type, void *into) {
    CPLErrorReset();
    if (mask.RasterIO(GF_Read, work.block.held_first, work.band.first, width, lines, into, width, lines, type, 0, 0,
                      nullptr) != CE_None ||
        CPLGetLastErrorType() >= CE_Failure)
      throw GeoError("cannot read " + std::string(mask.GetDataset()->GetDescription()) + gdal_reason());
  };
  if (mask.GetRasterDataType() == GDT_Byte) {
    // A mask of bytes, read as it is: a code beyond a byte's range is in none of its cells.
    mask_bytes_.resize(cells);
    read(GDT_Byte, mask_bytes_.data());
    for (std::size_t k = 0; k < cells; ++k) work.protection[k] = mask_bytes_[k] == code;
  } else {
    mask_.resize(cells);
    read(GDT_Float64, mask_.data());
    for (std::size_t k = 0; k < cells; ++k) work.protection[k] = mask_[k] == code;
  }
}
