#include "server/level_0/placement_code.h"

#include <spdlog/spdlog.h>

#include <cmath>

int plane_time_code(double c, double d, int64_t timeIndex, spdlog::logger& logger) {
  const double cWhole = std::trunc(c);
  if (static_cast<int64_t>(cWhole) > timeIndex) {
    if (c - cWhole < 1e-5) {
      logger.debug("Spectrum belongs in next time grid position. Return early");
      return PlacementCode::nextTimeRow;
    }
    logger.error("Spectrum too late");
    return PlacementCode::tooLate;
  }
  if (static_cast<int64_t>(std::trunc(d)) < timeIndex) {
    logger.error("Spectrum too early");
    return PlacementCode::tooEarly;
  }
  return PlacementCode::placed;
}

int tile_bounds_code(int64_t startIdx, int64_t endIdx, int64_t ti, double fStart, double fEnd, double f0,
                     double bandwidth, spdlog::logger& logger) {
  if (startIdx > ti) {
    logger.error("spectrum too late");
    return PlacementCode::tooLate;
  }
  if (fStart > f0 + bandwidth) {
    logger.warn("spectrum too far left");
    return PlacementCode::tooFarLeft;
  }
  if (f0 > fEnd) {
    logger.warn("spectrum too far right");
    return PlacementCode::tooFarRight;
  }
  if (endIdx < ti) {
    logger.error("spectrum too early");
    return PlacementCode::tooEarly;
  }
  // A batch that starts a rounding error before the row's end adds nothing to
  // this row but must still move the stream on to the next one.
  return endIdx > ti ? PlacementCode::nextTimeRow : PlacementCode::placed;
}
