/*
 * Implements exact-second time arithmetic, plain time/frequency extents and the state of a canvas
 * drag. PrecTime operators compute whole and fractional parts separately and hand them to a
 * constructor, which carries the fraction back into [0, 1); the comparisons rely on that form.
 * Overflow and out-of-range values throw instead of wrapping. The extent types copy and compare
 * their values field by field, leaving their mutexes out. CanvasDragState stores raw points under
 * its mutex and derives relative positions and the selection when asked.
 */
#include "common/prec_time.h"

#include <cmath>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace {

constexpr double kEqualTolerance = 1e-12;
// 2^63: the first double past the int64 range.
constexpr double kWholeLimit = 9223372036854775808.0;

// Checked double -> int64: a cast of a non-finite or out-of-range value is undefined.
int64_t to_whole(double value) {
  // The limits are asymmetric because -2^63 fits in int64_t and 2^63 does not. INT64_MAX itself
  // has no exact double, so the upper test compares against 2^63 with >=.
  if (!std::isfinite(value) || value >= kWholeLimit || value < -kWholeLimit) {
    throw std::runtime_error(fmt::format("PrecTime: {} s is outside the representable range", value));
  }
  return static_cast<int64_t>(value);
}

int64_t add_whole(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    throw std::runtime_error("PrecTime: whole seconds overflow");
  }
  return sum;
}

// Moves floor(fraction) into whole so that fraction lies in [0, 1).
void normalise(int64_t& whole, double& fraction) {
  // floor rather than truncation makes negative fractions borrow a second: (10, -0.25) gives floor
  // -1, so whole 9 and fraction 0.75. A NaN or infinite fraction survives floor and is rejected by
  // to_whole.
  const double floored = std::floor(fraction);
  whole = add_whole(whole, to_whole(floored));
  fraction -= floored;
  // A fraction a hair below zero rounds up to exactly 1.0.
  if (fraction >= 1.0) {
    // For -1e-20 the floor is -1 and the subtraction rounds to 1.0; whole went from 0 to -1 and
    // returns to 0 here.
    whole = add_whole(whole, 1);
    fraction = 0.0;
  }
}

}  // namespace

PrecTime::PrecTime(int64_t whole_seconds, double fraction_seconds)
    : whole(whole_seconds), fraction(fraction_seconds) {
  normalise(whole, fraction);
}

PrecTime::PrecTime(double seconds) : whole(0), fraction(seconds) { normalise(whole, fraction); }

double PrecTime::to_double() const { return static_cast<double>(whole) + fraction; }

std::string PrecTime::to_string() const {
  // fraction < 1, so the digits fit 15 places.
  const auto digits = static_cast<int64_t>(fraction * 1e15);
  // Zero padding keeps the place value: whole 1 with fraction 0.0625 prints 1.062500000000000, not
  // 1.625.
  return fmt::format("{}.{:015d}", whole, digits);
}

std::ostream& operator<<(std::ostream& os, const PrecTime& t) { return os << t.to_string(); }

PrecTime PrecTime::operator+(const PrecTime& other) const {
  // The fractions add up to less than 2, so the constructor carries at most one second: 1.75 + 2.5
  // gives (3, 1.25), then 4.25.
  return PrecTime(add_whole(whole, other.whole), fraction + other.fraction);
}

PrecTime PrecTime::operator-(const PrecTime& other) const {
  // -INT64_MIN does not fit in int64_t, so the negation below would be undefined for it.
  if (other.whole == INT64_MIN) throw std::runtime_error("PrecTime: whole seconds overflow");
  // A negative fraction difference borrows in the constructor: 3.25 - 1.5 gives (2, -0.25), then
  // 1.75.
  return PrecTime(add_whole(whole, -other.whole), fraction - other.fraction);
}

PrecTime PrecTime::operator+(double seconds) const { return PrecTime(whole, fraction + seconds); }
PrecTime PrecTime::operator-(double seconds) const { return PrecTime(whole, fraction - seconds); }

PrecTime& PrecTime::operator+=(const PrecTime& other) { return *this = *this + other; }
PrecTime& PrecTime::operator-=(const PrecTime& other) { return *this = *this - other; }
PrecTime& PrecTime::operator+=(double seconds) { return *this = *this + seconds; }
PrecTime& PrecTime::operator-=(double seconds) { return *this = *this - seconds; }

PrecTime PrecTime::operator/(double divisor) const {
  // A NaN divisor passes this test but makes the quotient NaN, which to_whole rejects.
  if (divisor <= 0) throw std::runtime_error("PrecTime::operator/(): other <= 0");
  const double q = static_cast<double>(whole) / divisor;
  const double q_whole = std::trunc(q);
  // The part of the whole quotient after the point joins the divided fraction. For 7.5 / 2, q is
  // 3.5, so whole is 3 and the fraction is 0.25 + 0.5, giving 3.75.
  return PrecTime(to_whole(q_whole), fraction / divisor + (q - q_whole));
}

PrecTime PrecTime::operator/(const PrecTime& divisor) const { return *this / divisor.to_double(); }

PrecTime PrecTime::operator*(int64_t factor) const {
  if (factor < 0) throw std::runtime_error("PrecTime::operator*(): other < 0");
  int64_t product = 0;
  // The whole part is multiplied as an integer, so it stays exact where a double would round above
  // 2^53. The fraction may grow past 1 and is carried afterwards: 2.75 * 3 gives (6, 2.25), then
  // 8.25.
  if (__builtin_mul_overflow(whole, factor, &product)) multiply_overflow();
  return PrecTime(product, fraction * static_cast<double>(factor));
}

PrecTime PrecTime::operator*(double factor) const {
  if (factor < 0) throw std::runtime_error("PrecTime::operator*(): other < 0");
  const double q = static_cast<double>(whole) * factor;
  const double q_whole = std::trunc(q);
  // Same split as in division: 3.5 * 1.5 gives q 4.5, so whole 4 and fraction 0.75 + 0.5, which
  // normalises to 5.25.
  return PrecTime(to_whole(q_whole), fraction * factor + (q - q_whole));
}

// Never returns; the PrecTime return type lets callers write it in a return statement.
PrecTime PrecTime::multiply_overflow() { throw std::runtime_error("PrecTime: whole seconds overflow"); }

bool PrecTime::operator==(const PrecTime& other) const {
  return whole == other.whole && std::fabs(fraction - other.fraction) < kEqualTolerance;
}

bool PrecTime::operator!=(const PrecTime& other) const { return !(*this == other); }

bool PrecTime::operator<(const PrecTime& other) const {
  if (whole != other.whole) return whole < other.whole;
  // Uses the same tolerance as operator==, so values that compare equal are not also less.
  // operator<= and operator>= are negations of this operator and depend on that.
  if (std::fabs(fraction - other.fraction) < kEqualTolerance) return false;
  return fraction < other.fraction;
}

bool PrecTime::operator>(const PrecTime& other) const { return other < *this; }
bool PrecTime::operator<=(const PrecTime& other) const { return !(other < *this); }
bool PrecTime::operator>=(const PrecTime& other) const { return !(*this < other); }
bool PrecTime::operator<=(double seconds) const { return *this <= PrecTime(seconds); }

TagBounds::TagBounds(double time_min_, double time_max_, double freq_min_, double freq_max_,
                     double power_min_, double power_max_)
    : time_min(time_min_),
      time_max(time_max_),
      freq_min(freq_min_),
      freq_max(freq_max_),
      power_min(power_min_),
      power_max(power_max_) {}

// Written out because std::mutex cannot be copied, which would delete the default. A new field
// must also be added to the assignment and to operator==. Neither mutex is locked here.
TagBounds::TagBounds(const TagBounds& other)
    : time_min(other.time_min),
      time_max(other.time_max),
      freq_min(other.freq_min),
      freq_max(other.freq_max),
      power_min(other.power_min),
      power_max(other.power_max) {}

TagBounds& TagBounds::operator=(const TagBounds& other) {
  time_min = other.time_min;
  time_max = other.time_max;
  freq_min = other.freq_min;
  freq_max = other.freq_max;
  power_min = other.power_min;
  power_max = other.power_max;
  return *this;
}

bool TagBounds::operator==(const TagBounds& other) const {
  return time_min == other.time_min && time_max == other.time_max && freq_min == other.freq_min &&
         freq_max == other.freq_max && power_min == other.power_min && power_max == other.power_max;
}

bool TagBounds::operator!=(const TagBounds& other) const { return !(*this == other); }

bool TagBounds::is_empty() const {
  // One flat range is enough, so a default-constructed record is empty. An inverted range, with
  // min above max, does not count as empty.
  return time_min == time_max || freq_min == freq_max || power_min == power_max;
}

std::string TagBounds::to_string() const {
  std::ostringstream os;
  // The stream's default precision is six significant digits, so 1575420000 Hz appears as
  // 1.57542e+09.
  os << freq_min << "-" << freq_max << " Hz x " << time_min << "-" << time_max << " Sec x "
     << power_min << "-" << power_max << " dB";
  return os.str();
}

TimeFreqBox::TimeFreqBox(double time_min_, double time_max_, double freq_min_, double freq_max_)
    : time_min(time_min_), time_max(time_max_), freq_min(freq_min_), freq_max(freq_max_) {}

TimeFreqBox::TimeFreqBox(const TimeFreqBox& other)
    : time_min(other.time_min),
      time_max(other.time_max),
      freq_min(other.freq_min),
      freq_max(other.freq_max) {}

TimeFreqBox& TimeFreqBox::operator=(const TimeFreqBox& other) {
  time_min = other.time_min;
  time_max = other.time_max;
  freq_min = other.freq_min;
  freq_max = other.freq_max;
  return *this;
}

bool TimeFreqBox::overlaps(const TimeFreqBox& other) const {
  // Two ranges miss each other only if one starts after the other ends. The strict comparisons
  // make times 0-1 and 1-2 overlap.
  if (time_min > other.time_max || other.time_min > time_max || freq_min > other.freq_max) {
    return false;
  }
  return other.freq_min <= freq_max;
}

bool TimeFreqBox::contains(const TimeFreqBox& other) const {
  // Inclusive comparisons mean that a box contains itself.
  return other.time_min >= time_min && time_max >= other.time_max && other.freq_min >= freq_min &&
         freq_max >= other.freq_max;
}

bool TimeFreqBox::operator==(const TimeFreqBox& other) const {
  return time_min == other.time_min && time_max == other.time_max && freq_min == other.freq_min &&
         freq_max == other.freq_max;
}

// Each bit is read on its own and a clear bit means true: direction 5 (binary 101) is horizontal,
// time ascending and frequency descending.
bool time_direction_is_vertical(TimeDirection direction) { return (direction & 1) == 0; }
bool time_direction_time_ascending(TimeDirection direction) { return (direction & 2) == 0; }
bool time_direction_freq_ascending(TimeDirection direction) { return (direction & 4) == 0; }

namespace {

CanvasPoint minus(CanvasPoint a, CanvasPoint b) { return {a.x - b.x, a.y - b.y}; }

}  // namespace

void CanvasDragState::set_origin(CanvasPoint p) {
  std::lock_guard lock(mutex_);
  origin_ = p;
}

void CanvasDragState::set_size(CanvasPoint p) {
  std::lock_guard lock(mutex_);
  size_ = p;
}

void CanvasDragState::set_drag_current(CanvasPoint p) {
  std::lock_guard lock(mutex_);
  drag_current_ = p;
}

void CanvasDragState::set_pointer_position(CanvasPoint p) {
  std::lock_guard lock(mutex_);
  pointer_position_ = p;
}

void CanvasDragState::set_handle(uint64_t handle) {
  std::lock_guard lock(mutex_);
  handle_ = handle;
}

// Leaves drag_current_ at its earlier value, so call set_drag_current too before reading
// selection_rect or drag_extent for the new drag.
void CanvasDragState::begin_drag(CanvasPoint p) {
  std::lock_guard lock(mutex_);
  drag_start_ = p;
  dragging_.store(true);
}

// The end point is kept apart from drag_current_; selection_rect does not use it.
void CanvasDragState::end_drag(CanvasPoint p) {
  std::lock_guard lock(mutex_);
  drag_end_ = p;
  dragging_.store(false);
}

void CanvasDragState::set_dragging(bool value) {
  std::lock_guard lock(mutex_);
  dragging_.store(value);
}

void CanvasDragState::set_second_flag(bool value) {
  std::lock_guard lock(mutex_);
  second_flag_.store(value);
}

// The origin is subtracted on reading, not on storing, so points must be set in the same
// coordinates as the origin, and moving the origin shifts all relative results.
CanvasPoint CanvasDragState::relative_start() const { return minus(drag_start_, origin_); }
CanvasPoint CanvasDragState::relative_current() const { return minus(drag_current_, origin_); }
CanvasPoint CanvasDragState::relative_end() const { return minus(drag_end_, origin_); }
CanvasPoint CanvasDragState::relative_pointer_position() const {
  return minus(pointer_position_, origin_);
}

CanvasRect CanvasDragState::selection_rect() const {
  // Taking the smaller coordinate and the absolute difference allows dragging in any direction.
  // With origin (10, 20), start (110, 80) and current (50, 120), the result is x 40, y 60, width
  // 60, height 40.
  const float x = std::fmin(drag_start_.x, drag_current_.x) - origin_.x;
  const float y = std::fmin(drag_start_.y, drag_current_.y) - origin_.y;
  const float w = std::fabs(drag_current_.x - drag_start_.x);
  const float h = std::fabs(drag_current_.y - drag_start_.y);
  return {static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)),
          static_cast<int>(std::lround(w)), static_cast<int>(std::lround(h))};
}

// Signed, unlike the selection size: negative x means the pointer went towards smaller x. The
// origin cancels out.
CanvasPoint CanvasDragState::drag_extent() const { return minus(drag_current_, drag_start_); }

bool CanvasDragState::point_inside_canvas(CanvasPoint p) const {
  // With origin x 10 and width 100, x 110 is still inside and 111 is not.
  return p.x >= origin_.x && p.x - origin_.x <= size_.x && p.y >= origin_.y &&
         p.y - origin_.y <= size_.y;
}
