#include "cell_size.h"

#include <cmath>

namespace {

// The area of the parallelogram spanned by one column step and one line step.
double cell_area(double column_x, double column_y, double line_x, double line_y) {
  return std::fabs(column_x * line_y - column_y * line_x);
}

}  // namespace

double cell_size_metres(const double gt[6], const OGRSpatialReference *srs, int lines, int columns) {
  if (srs == nullptr || !srs->IsGeographic()) {
    const double metres = srs == nullptr ? 1.0 : srs->GetLinearUnits();
    return std::sqrt(cell_area(gt[1], gt[4], gt[2], gt[5])) * metres;
  }
  // On the ellipsoid, at the centre's latitude, a radian of longitude spans
  // N cos(latitude) metres and a radian of latitude M metres.
  const double radians = srs->GetAngularUnits();
  const double a = srs->GetSemiMajor();
  const double inverse_flattening = srs->GetInvFlattening();
  const double f = inverse_flattening > 0 ? 1.0 / inverse_flattening : 0.0;
  const double e2 = f * (2.0 - f);
  const double latitude = (gt[3] + 0.5 * columns * gt[4] + 0.5 * lines * gt[5]) * radians;
  const double w = 1.0 - e2 * std::sin(latitude) * std::sin(latitude);
  const double east = a / std::sqrt(w) * std::cos(latitude) * radians;
  const double north = a * (1.0 - e2) / (w * std::sqrt(w)) * radians;
  return std::sqrt(cell_area(gt[1] * east, gt[4] * north, gt[2] * east, gt[5] * north));
}
