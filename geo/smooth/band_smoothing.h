// The smoothing stage: the request's smoother on a block of a band, on the
// process's pool, and the block's results settled (the counts, the cells
// moved off the nodata value, the change, the extremes).
#pragma once

#include <map>
#include <memory>

#include "band_work.h"
#include "smooth_request.h"

class BandSmoothing {
 public:
  explicit BandSmoothing(const SmoothingRequest &request);
  ~BandSmoothing();
  BandSmoothing(const BandSmoothing &) = delete;
  BandSmoothing &operator=(const BandSmoothing &) = delete;

  void smooth(BandWork &work, SmoothTally &tally);

 private:
  // The smoother of a raster of the block's held columns: whole lines take
  // the request's own.
  const Smoother &smoother_for(int columns);

  const SmoothingRequest &r_;
  std::map<int, std::unique_ptr<Smoother>> narrower_;  // by held columns
};
