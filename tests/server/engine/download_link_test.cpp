#include "server/engine/download_link.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

TEST(DownloadLink, OnlyHttpsLinksPass) {
  struct Case {
    std::string link;
    bool allowed;
  };
  // The scheme matches in either case, but it must come first, be followed by two slashes and have
  // something after them.
  const Case cases[] = {
      {"https://host.example/a/b.raw", true},
      {"HTTPS://host.example/b.raw", true},
      {"http://host.example/b.raw", false},
      {"file:///etc/passwd", false},
      {"ftp://host.example/b.raw", false},
      {"host.example/b.raw", false}, // libcurl would guess http
      {"https:/host.example/b.raw", false},
      {"https://", false},
      {" https://host.example/b.raw", false},
      {"", false},
  };
  for (const auto& c : cases) {
    if (c.allowed) {
      EXPECT_NO_THROW(check_download_link(c.link)) << c.link;
    } else {
      EXPECT_THROW(check_download_link(c.link), std::runtime_error) << c.link;
    }
  }
}

TEST(DownloadLink, LinksThatCannotBeRecordedOrCarryALoginAreRefused) {
  struct Case {
    std::string link;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"https://host.example/\xff/x.raw", "Refusing to download https://host.example/\\xff/x.raw: the link is not valid UTF-8"},
      {"https://host.example/\xc0\xaf/x.raw",  // an overlong '/'
       "Refusing to download https://host.example/\\xc0\\xaf/x.raw: the link is not valid UTF-8"},
      {"https://host.example/\xed\xa0\x80.raw",  // a surrogate
       "Refusing to download https://host.example/\\xed\\xa0\\x80.raw: the link is not valid UTF-8"},
      {"https://host.example/caf\xc3", "Refusing to download https://host.example/caf\\xc3: the link is not valid UTF-8"},
      {"https://host.example/caf\xc3\xa9/\xf0\x9f\x93\xa1.raw", ""},
      {"https://name@host.example/x.raw",
       "Refusing to download https://name@host.example/x.raw: a link must not carry user information"},
      {"https://name:secret@host.example/x.raw",
       "Refusing to download https://name:secret@host.example/x.raw: a link must not carry user information"},
      // libcurl would read the host before '#'; the endpoint parser reads no host at all.
      {"https://host.example#@evil.example/x.raw",
       "Refusing to download https://host.example#@evil.example/x.raw: the link has no usable host"},
      {"https://host.example/a@b/x.raw", ""},  // an '@' in the path is no login
      {"https://host.example:port/x.raw", "Refusing to download https://host.example:port/x.raw: the link has no usable host"},
      {"https://:443/x.raw", "Refusing to download https://:443/x.raw: the link has no usable host"},
  };
  for (const auto& c : cases) {
    if (c.message.empty()) {
      EXPECT_NO_THROW(check_download_link(c.link)) << c.link;
      continue;
    }
    try {
      check_download_link(c.link);
      ADD_FAILURE() << "accepted " << c.link;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(DownloadLink, ArchiveHostIsMatchedOnTheHostOnly) {
  const std::string suffix = ".data.archive.lan";
  struct Case {
    std::string link;
    bool on_archive;
  };
  const Case cases[] = {
      {"https://dl.data.archive.lan/a.raw", true},
      {"https://DL.Data.Archive.LAN:8443/a.raw", true},
      {"https://a.b.data.archive.lan/a.raw", true},
      {"https://mirror.example/dl.data.archive.lan/a.raw", false},  // the suffix in the path
      {"https://mirror.example/a.raw?from=x.data.archive.lan", false},
      {"https://dl.data.archive.lan.evil.example/a.raw", false},
      {"https://data.archive.lan/a.raw", false},  // the suffix begins with its dot
      {"https://xdata.archive.lan/a.raw", false},
  };
  for (const auto& c : cases) EXPECT_EQ(on_archive_host(c.link, suffix), c.on_archive) << c.link;
  EXPECT_FALSE(on_archive_host("https://dl.data.archive.lan/a.raw", ""));
}

TEST(DownloadLink, RefusalNamesTheLinkAsInertText) {
  try {
    check_download_link("file:///x](http://evil)\n");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // Brackets get a backslash and the line break becomes %0A, so the message stays on one line
    // and forms no markdown link.
    EXPECT_STREQ(e.what(),
                 "Refusing to download file:///x\\]\\(http://evil\\)%0A: only https links can be downloaded");
  }
}

TEST(DownloadLink, FileNameIsTheLastComponentAndMustBeSafe) {
  EXPECT_EQ(link_file_name("https://h/dir/blc00_guppi_0011.0000.raw"), "blc00_guppi_0011.0000.raw");
  EXPECT_EQ(link_file_name("https://h/a.raw"), "a.raw");
  for (const std::string& bad : std::vector<std::string>{"https://h/dir/", "https://h/..", "https://h/.", "https://h/a%2F..", "https://h/a b.raw",
                          "https://h/a.raw?x=1", std::string("https://h/a\0b", 12)}) {
    try {
      link_file_name(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("does not end in a usable file name"), std::string::npos) << e.what();
    }
  }
}

TEST(DownloadLink, MarkdownLinkCannotCarryASecondLink) {
  struct Case {
    std::string link;
    std::string expected;
  };
  // Label and target are escaped differently: a closing parenthesis becomes \) in the label but
  // %29 in the target. A line break becomes %0A in both.
  const Case cases[] = {
      // An ordinary link stays as it is.
      {"https://127.0.0.1:8443/files/a.raw", "[https://127.0.0.1:8443/files/a.raw](https://127.0.0.1:8443/files/a.raw)"},
      {"https://h/a_b*c.raw", "[https://h/a\\_b\\*c.raw](https://h/a_b*c.raw)"},
      // A link that tries to close the first and open its own.
      {"https://h/x)[click](https://evil/", "[https://h/x\\)\\[click\\]\\(https://evil/](https://h/x%29[click]%28https://evil/)"},
      {"https://h/a b", "[https://h/a b](https://h/a%20b)"},
      {"https://h/<x>\\", "[https://h/\\<x\\>\\\\](https://h/%3Cx%3E%5C)"},
      {"https://h/`code`~", "[https://h/\\`code\\`\\~](https://h/`code`~)"},
      {"https://h/\n# x", "[https://h/%0A# x](https://h/%0A#%20x)"},
  };
  for (const auto& c : cases) EXPECT_EQ(markdown_link(c.link, c.link), c.expected) << c.link;
}
