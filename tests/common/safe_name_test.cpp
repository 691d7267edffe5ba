/*
 * Checks which strings count as one plain file name, both through a yes or no function and through
 * a variant that throws. Names of 1 to 255 characters pass if they use only plain characters and
 * are not the directory entries . and .. themselves.
 */
#include "common/safe_name.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

TEST(SafeName, AcceptsOnlyPlainNames) {
  struct Case {
    // A std::string and not a char pointer, so that a row can hold an embedded zero byte with an
    // explicit length.
    std::string name;
    bool safe;
  };
  const Case cases[] = {
      {"blc00_guppi_58000_12345_HIP0001_0001.0000.raw", true},
      {"a", true},
      {"A-Z_0.9", true},
      {"...", true},
      {"guppi_58000_1234_J0332+5434_0001.0000.raw", true},
      {"+", true},
      {".hidden", true},
      {std::string(255, 'n'), true},
      {"", false},
      {".", false},
      {"..", false},
      {std::string(256, 'n'), false},
      {"dir/file.raw", false},
      {"/etc/passwd", false},
      {"..\\x.raw", false},
      {"a b", false},
      {"a%2Fb", false},
      {"name?x=1", false},
      {std::string("a\0b", 3), false},
      {"caf\xc3\xa9", false},
      {"line\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_safe_file_name(c.name), c.safe) << '"' << c.name << '"';
    if (c.safe) {
      EXPECT_NO_THROW(check_safe_file_name(c.name)) << c.name;
    } else {
      EXPECT_THROW(check_safe_file_name(c.name), std::runtime_error) << c.name;
    }
  }
}

TEST(SafeName, MessageNamesTheRejectedNameWithControlsEscaped) {
  try {
    check_safe_file_name("../x\n");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    // The newline appears as the four characters \x0a, which keeps the message on one line.
    EXPECT_NE(what.find("Unsafe file name \"../x\\x0a\""), std::string::npos) << what;
    EXPECT_EQ(what.find('\n'), std::string::npos) << what;
  }
}
