#pragma once
// OpenCV's pool, with its hand-over of work made visible to ThreadSanitizer.

#include <opencv2/core/utility.hpp>

#include <functional>

// cv::parallel_for_(range, fn, stripes), except that what the caller wrote
// before the call happens-before every stripe, and every stripe happens-before
// the return, through atomics of our own. OpenCV hands stripes to TBB's
// workers, whose synchronisation ThreadSanitizer cannot see: it took a loop
// body's construction on the caller's stack and a worker's first read of it
// for a race.
void pool_for(const cv::Range& range, const std::function<void(const cv::Range&)>& fn, double stripes = -1.0);
