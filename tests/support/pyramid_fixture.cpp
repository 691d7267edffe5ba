#include "support/pyramid_fixture.h"

#include <opencv2/core.hpp>

#include <algorithm>

FragmentFixtureSpec pyramidFragments(const PyramidFixtureSpec& spec) {
  FragmentFixtureSpec out;
  out.rows = spec.rows;
  out.cols = spec.cols;
  cv::RNG rng(spec.seed);
  for (int64_t ti = spec.t0; ti < spec.t0 + spec.timeTiles; ++ti) {
    for (int64_t fi = spec.f0; fi < spec.f0 + spec.freqTiles; ++fi) {
      if (std::find(spec.holes.begin(), spec.holes.end(), std::make_pair(ti, fi)) != spec.holes.end()) continue;
      // Bases from -30 to -5 dB so neighbouring tiles have different 8-bit ranges.
      const float base = -30.0f + 2.5f * static_cast<float>((ti * 7 + fi * 3) % 11);
      FixtureTile tile = fixtureTile(ti, fi, spec.rows, spec.cols, base, 0.3f, -0.2f, 255);
      cv::Mat noise(spec.rows, spec.cols, CV_32F);
      rng.fill(noise, cv::RNG::UNIFORM, -2.0, 2.0);
      tile.level += noise;
      // Every fifth tile lacks data in its last quarter of columns.
      if ((ti + fi) % 5 == 0) tile.weight.colRange(spec.cols * 3 / 4, spec.cols).setTo(0);
      out.tiles.push_back(std::move(tile));
    }
  }
  return out;
}
