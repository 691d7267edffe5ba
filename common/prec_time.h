#pragma once
// Small value types passed around by value: times, extents and the viewer's
// orientation and canvas-drag state.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <type_traits>

// A time or a duration in seconds: whole seconds plus a fraction kept in [0, 1).
// Fractions closer than 1e-12 compare equal when the whole seconds agree.
class PrecTime {
 public:
  PrecTime() = default;
  // Both normalise: (10, 2.5) becomes whole 12, fraction 0.5. A non-finite value
  // or one outside the 64-bit range of seconds throws std::runtime_error.
  PrecTime(int64_t whole_seconds, double fraction_seconds);
  explicit PrecTime(double seconds);

  double to_double() const;
  // Whole seconds, ".", 15 truncated fraction digits: -0.25 s gives "-1.750000000000000".
  std::string to_string() const;

  PrecTime operator+(const PrecTime& other) const;
  PrecTime operator-(const PrecTime& other) const;
  PrecTime operator+(double seconds) const;
  PrecTime operator-(double seconds) const;
  PrecTime& operator+=(const PrecTime& other);
  PrecTime& operator-=(const PrecTime& other);
  PrecTime& operator+=(double seconds);
  PrecTime& operator-=(double seconds);

  // Quotient (whole and fractional count of divisors); divisor <= 0 throws
  // "PrecTime::operator/(): other <= 0".
  PrecTime operator/(double divisor) const;
  PrecTime operator/(const PrecTime& divisor) const;
  // Factor < 0 throws "PrecTime::operator*(): other < 0"; 0 gives 0.0.
  PrecTime operator*(int64_t factor) const;
  PrecTime operator*(double factor) const;
  // Any other integer type, so that `t * 3` or `t * size` is not ambiguous.
  template <std::integral T>
    requires(!std::same_as<T, int64_t> && !std::same_as<T, bool>)
  PrecTime operator*(T factor) const {
    return multiply_integer(factor);
  }

  bool operator==(const PrecTime& other) const;
  bool operator!=(const PrecTime& other) const;
  bool operator<(const PrecTime& other) const;
  bool operator>(const PrecTime& other) const;
  bool operator<=(const PrecTime& other) const;
  bool operator>=(const PrecTime& other) const;
  bool operator<=(double seconds) const;

  int64_t whole = 0;     // seconds; since the Unix epoch for absolute times
  double fraction = 0.0; // [0, 1)

 private:
  template <std::integral T>
  PrecTime multiply_integer(T factor) const {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      if (factor > static_cast<T>(INT64_MAX)) return multiply_overflow();
    }
    return *this * static_cast<int64_t>(factor);
  }
  [[noreturn]] static PrecTime multiply_overflow();
};

std::ostream& operator<<(std::ostream& os, const PrecTime& t);

// Time (s), frequency (Hz) and power (dB) extent. The mutex belongs to the
// record and is never copied; copies take the six values only.
class TagBounds {
 public:
  TagBounds() = default;
  TagBounds(double time_min, double time_max, double freq_min, double freq_max,
            double power_min, double power_max);
  TagBounds(const TagBounds& other);
  TagBounds& operator=(const TagBounds& other);

  bool operator==(const TagBounds& other) const; // exact; NaN never equal
  bool operator!=(const TagBounds& other) const;
  bool is_empty() const;    // any of the three ranges has zero width
  std::string to_string() const; // "{f0}-{f1} Hz x {t0}-{t1} Sec x {p0}-{p1} dB"

  std::mutex mutex;
  double time_min = 0.0;
  double time_max = 0.0;
  double freq_min = 0.0;
  double freq_max = 0.0;
  double power_min = 0.0;
  double power_max = 0.0;
};

// A time (s) x frequency (Hz) rectangle; edges are inclusive.
class TimeFreqBox {
 public:
  TimeFreqBox() = default;
  TimeFreqBox(double time_min, double time_max, double freq_min, double freq_max);
  TimeFreqBox(const TimeFreqBox& other);
  TimeFreqBox& operator=(const TimeFreqBox& other);

  bool overlaps(const TimeFreqBox& other) const; // touching edges overlap
  bool contains(const TimeFreqBox& other) const;
  bool operator==(const TimeFreqBox& other) const; // exact

  std::mutex mutex;
  double time_min = 0.0;
  double time_max = 0.0;
  double freq_min = 0.0;
  double freq_max = 0.0;
};

// Spectrogram orientation 0..7: bit 0 horizontal time axis, bit 1 time
// descending, bit 2 frequency descending.
using TimeDirection = int32_t;

bool time_direction_is_vertical(TimeDirection direction);
bool time_direction_time_ascending(TimeDirection direction);
bool time_direction_freq_ascending(TimeDirection direction);

struct CanvasPoint {
  float x = 0.0f;
  float y = 0.0f;
};

struct CanvasRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Drag state of the viewer's image canvas. Setters lock; getters read plainly.
class CanvasDragState {
 public:
  CanvasDragState() = default;
  CanvasDragState(const CanvasDragState&) = delete;
  CanvasDragState& operator=(const CanvasDragState&) = delete;

  void set_origin(CanvasPoint p);
  void set_size(CanvasPoint p);
  void set_drag_current(CanvasPoint p);
  void set_pointer_position(CanvasPoint p);
  void set_handle(uint64_t handle);
  void begin_drag(CanvasPoint p);
  void end_drag(CanvasPoint p);
  void set_dragging(bool value);
  void set_second_flag(bool value);

  CanvasPoint drag_start() const { return drag_start_; }
  CanvasPoint drag_current() const { return drag_current_; }
  CanvasPoint drag_end() const { return drag_end_; }
  CanvasPoint origin() const { return origin_; }
  CanvasPoint size() const { return size_; }
  CanvasPoint pointer_position() const { return pointer_position_; }
  bool dragging() const { return dragging_.load(); }
  bool second_flag() const { return second_flag_.load(); }
  uint64_t handle() const { return handle_; }

  // Points relative to the canvas origin.
  CanvasPoint relative_start() const;
  CanvasPoint relative_current() const;
  CanvasPoint relative_end() const;
  CanvasPoint relative_pointer_position() const;
  CanvasRect selection_rect() const; // spanned by start and current, rounded
  CanvasPoint drag_extent() const;   // current - start
  bool point_inside_canvas(CanvasPoint p) const; // inclusive

 private:
  CanvasPoint drag_start_;
  CanvasPoint drag_current_;
  CanvasPoint drag_end_;
  CanvasPoint origin_;
  CanvasPoint size_;
  std::atomic<bool> dragging_{false};
  std::atomic<bool> second_flag_{false};
  CanvasPoint pointer_position_;
  uint64_t handle_ = 0;
  mutable std::mutex mutex_;
};
