/*
 * Checks the exact one-line text of a SkyCollection built from hand-filled metadata. That text
 * holds a local date, so a UtcZone lives for the whole test and puts the process's TZ back when it
 * ends.
 */
#include "records/sky_collection.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "records/sdc_metadata.h"

namespace {

// Local time is the process's zone: pin it for exact texts.
class UtcZone {
 public:
  UtcZone() {
    // Copied into a string because the setenv below may invalidate the pointer that getenv
    // returned.
    if (const char* tz = std::getenv("TZ")) saved_ = tz, had_ = true;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~UtcZone() {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST(SkyCollection, ToStringIsOneLine) {
  const UtcZone utc;
  struct Case {
    int64_t timestamp;
    double f0, f1, t0, t1;
    const char* text;
  };
  // In the first row 3723.5 s is 1 h, 2 min and 3.5 s, shown as 01:02:3.500: hours and minutes are
  // padded to two digits, seconds are not.
  const Case cases[] = {
      {1500000000, 1.4e9, 1.6e9, 0.0, 3723.5,
       "u-1(2) - 141f801fb86053bc8fd584266ffa160f: 1400-1600 MHz @ Fri Jul 14 02:40:00 2017 for "
       "01:02:3.500"},
      {0, 1420405751.7667, 1.4205e9, 10.0, 10.0,
       "u-1(2) - 141f801fb86053bc8fd584266ffa160f: 1420.4057517667-1420.5 MHz @ Thu Jan  1 "
       "00:00:00 1970 for 00:00:0.000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto sdc = std::make_shared<SDCMetadata>(std::vector<IQFile>{}, false, false, false, 0, 1.0, 1.0,
                                             1024, 512, TileSize{1024, 1024});
    sdc->uuid = "u-1";
    sdc->timestamp = c.timestamp;
    sdc->bounds = TagBounds(c.t0, c.t1, c.f0, c.f1, 0, 0);
    const SkyCollection collection(sdc);
    EXPECT_EQ(collection.to_string(), c.text);
  }
}

} // namespace
