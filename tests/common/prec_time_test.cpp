/*
 * Checks a time value kept as whole seconds plus a fraction, then the value types built around
 * time: power, time and frequency bounds, direction flags and the state of a mouse drag. Most
 * tests fill a table of named cases and run one loop over it, so a new case is one more row, and
 * the name is printed on failure. The rule behind the time tests is that the fraction stays in [0,
 * 1) after construction and arithmetic, with the sign carried by the whole part. No state is
 * shared between tests.
 */
#include "common/prec_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

// Absorbs binary rounding in the fraction: 0.2 - 0.5 + 1 is not exactly 0.7 in a double.
constexpr double kNear = 1e-12;

// The whole part must match exactly and only the fraction gets a tolerance. The two range checks
// are not redundant: a fraction of -1e-13 would pass as near 0.0 and still break the [0, 1) rule.
void expect_time(const PrecTime& t, int64_t whole, double fraction, const std::string& what) {
  EXPECT_EQ(t.whole, whole) << what;
  EXPECT_NEAR(t.fraction, fraction, kNear) << what;
  EXPECT_GE(t.fraction, 0.0) << what;
  EXPECT_LT(t.fraction, 1.0) << what;
}

// Compares the full message, which EXPECT_THROW cannot do. An exception that is not a
// runtime_error leaves this helper and fails the calling test.
template <typename F>
void expect_runtime_error(F&& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

}  // namespace

// A fraction outside [0, 1) moves its floor into the whole part. For (7, -3.0) the floor is -3,
// giving 7 - 3 = 4 and fraction 0; for -0.25 the floor is -1, giving whole -1 and fraction 0.75.
TEST(PrecTime, ConstructorsNormalise) {
  struct Case {
    const char* name;
    PrecTime t;
    int64_t whole;
    double fraction;
  };
  const Case cases[] = {
      {.name = "default", .t = PrecTime(), .whole = 0, .fraction = 0.0},
      {.name = "(10, 2.5)", .t = PrecTime(10, 2.5), .whole = 12, .fraction = 0.5},
      {.name = "1.25 s", .t = PrecTime(1.25), .whole = 1, .fraction = 0.25},
      {.name = "-0.25 s", .t = PrecTime(-0.25), .whole = -1, .fraction = 0.75},
      {.name = "(5, -0.5)", .t = PrecTime(5, -0.5), .whole = 4, .fraction = 0.5},
      {.name = "(7, -3.0)", .t = PrecTime(7, -3.0), .whole = 4, .fraction = 0.0},
      // f - floor(f) rounds to exactly 1.0: the second carry keeps f in [0, 1).
      {.name = "(0, -1e-20)", .t = PrecTime(0, -1e-20), .whole = 0, .fraction = 0.0},
      {.name = "unix time", .t = PrecTime(1700000000.75), .whole = 1700000000, .fraction = 0.75},
  };
  for (const auto& c : cases) expect_time(c.t, c.whole, c.fraction, c.name);
  // The two parts add back to the signed value: -1 + 0.75 = -0.25.
  EXPECT_DOUBLE_EQ(PrecTime(-0.25).to_double(), -0.25);
}

TEST(PrecTime, NonFiniteOrOutOfRangeThrows) {
  // 1e300 is finite but far beyond the int64_t limit of about 9.2e18, so testing for infinity and
  // NaN alone would not be enough.
  const double values[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(), 1e300, -1e300};
  for (double v : values) {
    // The braces matter: as a statement, PrecTime(v) with parentheses would declare a new variable
    // v, and the value under test would never be used.
    EXPECT_THROW(PrecTime{v}, std::runtime_error) << v;
    EXPECT_THROW(PrecTime(0, v), std::runtime_error) << v;
  }
  // Both operands are valid here; it is the sum of the whole parts that leaves int64_t.
  EXPECT_THROW(PrecTime(INT64_MAX, 0.0) + PrecTime(1, 0.0), std::runtime_error);
}

TEST(PrecTime, Arithmetic) {
  struct Case {
    const char* name;
    PrecTime result;
    int64_t whole;
    double fraction;
  };
  // Compound operators change their left side, so these results are prepared in named variables
  // before the table reads them.
  PrecTime compound_plus(3, 0.75);
  compound_plus += PrecTime(1, 0.5);
  PrecTime compound_minus(3, 0.25);
  compound_minus -= 0.5;
  PrecTime compound_plus_double(3, 0.25);
  compound_plus_double += 1.875;
  PrecTime compound_minus_time(3, 0.25);
  // 3.25 - 5.5 = -2.25, stored as whole -3 and fraction 0.75.
  compound_minus_time -= PrecTime(5, 0.5);
  // Rows cover the borrow and the carry between the parts. In 5.2 - 3.5 the fraction drops to
  // -0.3, so one second is borrowed and 2 becomes 1 with 0.7 left; in 5.7 + 3.5 it reaches 1.2, so
  // 8 becomes 9 with 0.2 left. The int, int64_t, size_t and double factors also prove that each
  // type picks an overload without ambiguity.
  const Case cases[] = {
      {.name = "(5,0.2)-(3,0.5)", .result = PrecTime(5, 0.2) - PrecTime(3, 0.5), .whole = 1, .fraction = 0.7},
      {.name = "(5,0.7)+(3,0.5)", .result = PrecTime(5, 0.7) + PrecTime(3, 0.5), .whole = 9, .fraction = 0.2},
      {.name = "(5,0.7)+2.6", .result = PrecTime(5, 0.7) + 2.6, .whole = 8, .fraction = 0.3},
      {.name = "(5,0.2)-0.7", .result = PrecTime(5, 0.2) - 0.7, .whole = 4, .fraction = 0.5},
      {.name = "+= time", .result = compound_plus, .whole = 5, .fraction = 0.25},
      {.name = "-= double", .result = compound_minus, .whole = 2, .fraction = 0.75},
      {.name = "+= double", .result = compound_plus_double, .whole = 5, .fraction = 0.125},
      {.name = "-= time", .result = compound_minus_time, .whole = -3, .fraction = 0.75},
      {.name = "(10,0.5)/2.0", .result = PrecTime(10, 0.5) / 2.0, .whole = 5, .fraction = 0.25},
      {.name = "(10,0.5)/(2,0)", .result = PrecTime(10, 0.5) / PrecTime(2, 0.0), .whole = 5, .fraction = 0.25},
      {.name = "(7,0)/2.0", .result = PrecTime(7, 0.0) / 2.0, .whole = 3, .fraction = 0.5},
      {.name = "(10,0.5)*3", .result = PrecTime(10, 0.5) * 3, .whole = 31, .fraction = 0.5},
      {.name = "(10,0.5)*int64 3", .result = PrecTime(10, 0.5) * int64_t{3}, .whole = 31, .fraction = 0.5},
      {.name = "(10,0.5)*size_t 2", .result = PrecTime(10, 0.5) * size_t{2}, .whole = 21, .fraction = 0.0},
      {.name = "(10,0.5)*2.5", .result = PrecTime(10, 0.5) * 2.5, .whole = 26, .fraction = 0.25},
      {.name = "(10,0.5)*0", .result = PrecTime(10, 0.5) * 0, .whole = 0, .fraction = 0.0},
      {.name = "(10,0.5)*0.0", .result = PrecTime(10, 0.5) * 0.0, .whole = 0, .fraction = 0.0},
  };
  for (const auto& c : cases) expect_time(c.result, c.whole, c.fraction, c.name);
}

TEST(PrecTime, DivisionAndMultiplicationErrors) {
  const PrecTime t(10, 0.5);
  // Division refuses zero as well as negative divisors, while multiplication refuses only negative
  // factors, since a factor of zero is valid and gives zero.
  const std::string div = "PrecTime::operator/(): other <= 0";
  const std::string mul = "PrecTime::operator*(): other < 0";
  expect_runtime_error([&] { (void)(t / 0.0); }, div);
  expect_runtime_error([&] { (void)(t / -2.0); }, div);
  expect_runtime_error([&] { (void)(t / PrecTime()); }, div);
  // The divisor is stored as whole -1 with fraction 0.75, so its sign shows only in the whole
  // part.
  expect_runtime_error([&] { (void)(t / PrecTime(-0.25)); }, div);
  expect_runtime_error([&] { (void)(t * -1); }, mul);
  expect_runtime_error([&] { (void)(t * int64_t{-1}); }, mul);
  expect_runtime_error([&] { (void)(t * -0.5); }, mul);
  // Results outside the representable range are errors, not undefined casts.
  EXPECT_THROW((void)(t / 1e-300), std::runtime_error);
  // NaN compares false with every number, so a check such as other < 0 does not catch it and the
  // error has to come from elsewhere. Only the exception type is checked here, not the message.
  EXPECT_THROW((void)(t * std::nan("")), std::runtime_error);
  EXPECT_THROW((void)(t / std::nan("")), std::runtime_error);
  // Half the range times 3 is about 1.4e19, above the int64_t limit.
  EXPECT_THROW((void)(PrecTime(INT64_MAX / 2, 0.0) * 3), std::runtime_error);
  // Cast to a signed type, UINT64_MAX would turn into -1; as a real factor it gives about 1.9e20,
  // which is out of range too.
  EXPECT_THROW((void)(t * UINT64_MAX), std::runtime_error);
  // Operands stay untouched.
  expect_time(t, 10, 0.5, "operand");
}

// With equal whole parts, fractions closer than 1e-12 count as equal: 5e-13 apart is equal, 2e-12
// apart is not.
TEST(PrecTime, ComparisonsUseFractionToleranceOnly) {
  struct Case {
    const char* name;
    PrecTime a;
    PrecTime b;
    bool eq, lt, gt, le, ge;
  };
  const Case cases[] = {
      {.name = "1.7 vs 1.8", .a = PrecTime(5, 0.2) - PrecTime(3, 0.5), .b = PrecTime(1.8),
       .eq = false, .lt = true, .gt = false, .le = true, .ge = false},
      {.name = "1.7 vs 1.6", .a = PrecTime(5, 0.2) - PrecTime(3, 0.5), .b = PrecTime(1.6),
       .eq = false, .lt = false, .gt = true, .le = false, .ge = true},
      {.name = "within 1e-12", .a = PrecTime(7, 0.5), .b = PrecTime(7, 0.5 + 5e-13),
       .eq = true, .lt = false, .gt = false, .le = true, .ge = true},
      {.name = "beyond 1e-12", .a = PrecTime(7, 0.5), .b = PrecTime(7, 0.5 + 2e-12),
       .eq = false, .lt = true, .gt = false, .le = true, .ge = false},
      // Whole seconds decide alone, even across a sub-tolerance gap.
      {.name = "whole decides", .a = PrecTime(5, 0.9999999999995), .b = PrecTime(6, 0.0),
       .eq = false, .lt = true, .gt = false, .le = true, .ge = false},
      {.name = "negative", .a = PrecTime(-0.25), .b = PrecTime(0.0),
       .eq = false, .lt = true, .gt = false, .le = true, .ge = false},
  };
  // The six operators must agree with each other. Inside the tolerance, <= and >= are both true
  // while < and > are both false.
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.eq) << c.name;
    EXPECT_EQ(c.a != c.b, !c.eq) << c.name;
    EXPECT_EQ(c.a < c.b, c.lt) << c.name;
    EXPECT_EQ(c.a > c.b, c.gt) << c.name;
    EXPECT_EQ(c.a <= c.b, c.le) << c.name;
    EXPECT_EQ(c.a >= c.b, c.ge) << c.name;
  }
  const PrecTime t(5, 0.7);
  EXPECT_FALSE(t <= 5.3);
  EXPECT_TRUE(t <= 5.7);
  // The right side is slightly larger but within the tolerance; a plain double on the right
  // follows the same comparison rules.
  EXPECT_TRUE(t <= 5.7 + 5e-13);
}

// The text is the whole part followed by the fraction to 15 decimals. It shows the stored pair, so
// -0.25 prints its whole -1 and its fraction 0.75.
TEST(PrecTime, TextForm) {
  struct Case {
    PrecTime t;
    const char* text;
  };
  const Case cases[] = {
      {.t = PrecTime(42, 0.5), .text = "42.500000000000000"},
      {.t = PrecTime(12, 0.1), .text = "12.100000000000000"},
      {.t = PrecTime(3, 1e-15), .text = "3.000000000000001"},
      {.t = PrecTime(-0.25), .text = "-1.750000000000000"},
      {.t = PrecTime(), .text = "0.000000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.to_string(), c.text);
    std::ostringstream os;
    os << c.t;
    EXPECT_EQ(os.str(), c.text);
  }
}

TEST(TagBounds, EqualityEmptinessAndText) {
  // The constructor takes time, then frequency, then power, each as a low and high pair; the text
  // form below puts frequency first.
  const TagBounds a(1, 2, 1e6, 2e6, -10, 3.5);
  TagBounds copy(a);
  EXPECT_TRUE(copy == a);
  EXPECT_FALSE(copy != a);
  TagBounds assigned;
  assigned = a;
  EXPECT_TRUE(assigned == a);
  EXPECT_FALSE(a.is_empty());
  // One axis of zero width is enough to make the bounds empty. These three lines flatten
  // frequency, time and power in turn.
  EXPECT_TRUE(TagBounds(1, 2, 5, 5, -10, 3.5).is_empty());
  EXPECT_TRUE(TagBounds(1, 1, 5, 6, -10, 3.5).is_empty());
  EXPECT_TRUE(TagBounds(1, 2, 5, 6, 3, 3).is_empty());
  const double nan = std::nan("");
  // NaN is unequal to itself, so bounds that hold one never compare equal, even with the same
  // arguments.
  EXPECT_TRUE(TagBounds(1, 2, nan, 6, 3, 4) != TagBounds(1, 2, nan, 6, 3, 4));
  EXPECT_EQ(a.to_string(), "1e+06-2e+06 Hz x 1-2 Sec x -10-3.5 dB");
}

TEST(TagBounds, CopyTakesValuesNotTheLock) {
  TagBounds a(1, 2, 3, 4, 5, 6);
  // The lock is held while the copy is made, so the copy must come with its own unlocked mutex
  // instead of the source's locked state.
  std::lock_guard lock(a.mutex);
  TagBounds b(a);
  EXPECT_TRUE(b.mutex.try_lock());
  // A mutex must not be destroyed while locked, so the successful try_lock is undone.
  b.mutex.unlock();
  TimeFreqBox box(1, 2, 3, 4);
  std::lock_guard box_lock(box.mutex);
  TimeFreqBox box_copy;
  box_copy = box;
  EXPECT_TRUE(box_copy == box);
  EXPECT_TRUE(box_copy.mutex.try_lock());
  box_copy.mutex.unlock();
}

// Ranges are closed: boxes that share just an edge or a corner overlap, and a box contains itself.
// Time 20 to 30 touches the base at 20, while 21 to 30 misses it.
TEST(TimeFreqBox, OverlapAndContainment) {
  const TimeFreqBox base(10, 20, 100, 200);
  struct Case {
    const char* name;
    TimeFreqBox other;
    bool overlaps;
    bool contains;
  };
  const Case cases[] = {
      {.name = "itself", .other = TimeFreqBox(10, 20, 100, 200), .overlaps = true, .contains = true},
      {.name = "inside", .other = TimeFreqBox(12, 18, 150, 160), .overlaps = true, .contains = true},
      {.name = "shares time edge", .other = TimeFreqBox(20, 30, 100, 200), .overlaps = true, .contains = false},
      {.name = "shares freq edge", .other = TimeFreqBox(10, 20, 50, 100), .overlaps = true, .contains = false},
      {.name = "corner", .other = TimeFreqBox(20, 30, 200, 300), .overlaps = true, .contains = false},
      {.name = "later", .other = TimeFreqBox(21, 30, 100, 200), .overlaps = false, .contains = false},
      {.name = "earlier", .other = TimeFreqBox(0, 9, 100, 200), .overlaps = false, .contains = false},
      {.name = "higher", .other = TimeFreqBox(10, 20, 201, 300), .overlaps = false, .contains = false},
      {.name = "lower", .other = TimeFreqBox(10, 20, 0, 99), .overlaps = false, .contains = false},
      {.name = "partial", .other = TimeFreqBox(15, 25, 150, 250), .overlaps = true, .contains = false},
      {.name = "around", .other = TimeFreqBox(0, 30, 0, 300), .overlaps = true, .contains = false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base.overlaps(c.other), c.overlaps) << c.name;
    // Overlap must not depend on which box is asked. Containment has a direction, so it is checked
    // one way only.
    EXPECT_EQ(c.other.overlaps(base), c.overlaps) << c.name << " (swapped)";
    EXPECT_EQ(base.contains(c.other), c.contains) << c.name;
  }
  EXPECT_FALSE(base == TimeFreqBox(10, 20, 100, 201));
}

TEST(TimeDirection, BitTests) {
  // The values 0 to 7 hold every combination of the three bits, so a helper that reads the wrong
  // bit fails. A clear bit means vertical or ascending.
  for (TimeDirection d = 0; d < 8; ++d) {
    EXPECT_EQ(time_direction_is_vertical(d), (d & 1) == 0) << d;
    EXPECT_EQ(time_direction_time_ascending(d), (d & 2) == 0) << d;
    EXPECT_EQ(time_direction_freq_ascending(d), (d & 4) == 0) << d;
  }
  EXPECT_TRUE(time_direction_is_vertical(0));
  EXPECT_FALSE(time_direction_is_vertical(1));
  EXPECT_FALSE(time_direction_time_ascending(2));
  EXPECT_FALSE(time_direction_freq_ascending(4));
}

TEST(CanvasDragState, Smoke) {
  CanvasDragState s;
  EXPECT_FALSE(s.dragging());
  s.set_origin({10, 10});
  s.set_size({100, 50});
  s.begin_drag({12, 15});
  s.set_drag_current({20.6f, 11});
  EXPECT_TRUE(s.dragging());
  // Relative to the origin, the drag runs from (2, 5) to (10.6, 1). It goes upwards, so the
  // rectangle starts at the smaller y, 1, with height 4, and the width of 8.6 becomes 9 whole
  // units.
  const CanvasRect r = s.selection_rect();
  EXPECT_EQ(r.x, 2);
  EXPECT_EQ(r.y, 1);
  EXPECT_EQ(r.width, 9);
  EXPECT_EQ(r.height, 4);
  EXPECT_FLOAT_EQ(s.drag_extent().x, 8.6f);
  EXPECT_FLOAT_EQ(s.relative_start().y, 5.0f);
  // The canvas spans 10 to 110 and 10 to 60, and its far corner still counts as inside.
  EXPECT_TRUE(s.point_inside_canvas({110, 60}));
  EXPECT_FALSE(s.point_inside_canvas({110.5f, 60}));
  // The end point stays readable once the drag is over: 30 - 10 = 20.
  s.end_drag({30, 30});
  EXPECT_FALSE(s.dragging());
  EXPECT_FLOAT_EQ(s.relative_end().x, 20.0f);
}
