// The executable's command line.
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status = -1;
  std::string out;
};

// The command goes through the shell that popen starts, so HOME and SKYVANE_SHARE change for the
// child alone. stderr is dropped, which leaves out holding standard output only.
Outcome run(const std::string& args, const fs::path& home, const fs::path& share) {
  std::string cmd = "HOME='" + home.string() + "' SKYVANE_SHARE='" + share.string() + "' '" SKYVANE_EXE "' " + args +
                    " 2>/dev/null";
  Outcome r;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  // Reads until end of file, where fread returns 0; n keeps a short last block exact. The pipe is
  // drained before pclose waits, or a child with much output could block on it.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  int status = pclose(p);
  // Stays at -1 unless the command exited normally; an exit status is 0 to 255, so the two cannot
  // be confused.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(Main, HelpPrintsTheUsageAndTouchesNothing) {
  for (const char* flag : {"-h", "--help"}) {
    TempDir dir;
    Outcome r = run(flag, dir / "home", dir / "share");
    EXPECT_EQ(r.status, 0) << flag;
    for (const char* text : {"Skyvane", "GUI server", "-h, --help", "Print help"})
      EXPECT_NE(r.out.find(text), std::string::npos) << flag << ": " << text << " in\n" << r.out;
    EXPECT_FALSE(fs::exists(dir / "share" / "skyvane_config.yml")) << flag;
  }
}

TEST(Main, AnUnknownOptionFailsWithoutAWindow) {
  TempDir dir;
  Outcome r = run("--no-such-option", dir / "home", dir / "share");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(dir / "share" / "skyvane_config.yml"));
}

}  // namespace
