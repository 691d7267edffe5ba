/*
 * Runs a loop on OpenCV's pool through a body on the caller's stack that pairs each release with
 * an acquire: handed_ carries the caller's writes into a stripe, done_ carries the stripes' writes
 * back.
 */
#include "common/pool_loop.h"

#include <atomic>

namespace {

class HandedLoop final : public cv::ParallelLoopBody {
 public:
  explicit HandedLoop(const std::function<void(const cv::Range&)>& fn) : fn_(fn) {
    handed_.store(true, std::memory_order_release);
  }

  void operator()(const cv::Range& r) const override {
    (void)handed_.load(std::memory_order_acquire);
    fn_(r);
    // Each increment continues one release sequence, so the single load in returned() synchronises
    // with every finished stripe.
    done_.fetch_add(1, std::memory_order_release);
  }

  void returned() const { (void)done_.load(std::memory_order_acquire); }

 private:
  const std::function<void(const cv::Range&)>& fn_;
  std::atomic<bool> handed_{false};
  mutable std::atomic<int> done_{0};
};

}  // namespace

void pool_for(const cv::Range& range, const std::function<void(const cv::Range&)>& fn, double stripes) {
  HandedLoop body(fn);
  cv::parallel_for_(range, body, stripes);
  body.returned();
}
