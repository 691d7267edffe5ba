#include "app/url_opener.h"

#include "app/imgui_utils.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

TEST(UrlOpener, OnlyWebAndMailLinksPass) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.org/a?b=1;c='d' e", true},
      {"http://127.0.0.1:8080/x", true},
      {"HTTPS://EXAMPLE.ORG", true},
      {"mailto:someone@example.org", true},
      {"https://", false},  // nothing after the scheme
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.org", false},
      {"/usr/bin/xterm", false},
      {"--help", false},
      {"-https://example.org", false},
      {"https://example.org/x](file:///etc/passwd", false},  // Markdown smuggled into a link
      {"https://example.org/\nrm", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_openable_url(c.url), c.allowed) << c.url;
}

// The opener waits for a go-ahead file before it records its arguments:
// open_url must return while it still waits, and it must get the URL as one argument.
TEST(UrlOpener, RunsInTheBackgroundWithTheUrlAsOneArgument) {
  ensure_loggers();
  TempDir dir;
  fs::path opener = dir / "opener.sh";
  std::ofstream(opener) << "#!/bin/sh\n"
                        << "while [ ! -f '" << (dir / "go").string() << "' ]; do sleep 0.02; done\n"
                        << "printf '%s\\n' \"$#\" \"$1\" > '" << (dir / "args.tmp").string() << "'\n"
                        << "mv '" << (dir / "args.tmp").string() << "' '" << (dir / "args").string() << "'\n";
  fs::permissions(opener, fs::perms::owner_all);
  const std::string url = "https://example.org/a b;c 'd' \"e\" $(touch x)";
  ASSERT_TRUE(open_url(url, opener.string()));
  EXPECT_FALSE(fs::exists(dir / "args"));  // still waiting: open_url did not
  std::ofstream(dir / "go") << "";
  for (int i = 0; i < 500 && !fs::exists(dir / "args"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::ifstream in(dir / "args");
  std::string count, got;
  std::getline(in, count);
  std::getline(in, got);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(got, url);
  EXPECT_FALSE(fs::exists("x"));
}

TEST(UrlOpener, RefusedAndImageLinksStartNothing) {
  ensure_loggers();
  EXPECT_FALSE(open_url("file:///etc/passwd", "/bin/false"));
  EXPECT_FALSE(open_url("https://example.org", (fs::path("/nonexistent") / "opener").string()));
  markdown::LinkCallbackData image;
  image.is_image = true;
  image.link = "https://example.org/pic.png";
  image.link_length = 27;
  imgui_utils::markdown_link_callback(image);  // ignored: must not throw or spawn
}

}  // namespace
