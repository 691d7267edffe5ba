/*
 * Checks how ${NAME} references are expanded from the process environment, including nested ones,
 * unset names and loops. expand_env_vars returns an error text, empty on success, and writes the
 * expansion to its second argument. The variables are set through a scope guard, which must stay
 * alive until the expansion has run.
 */
#include "common/env_vars.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Sets the variables for one test and removes them afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<std::string, std::string>> vars) {
    for (const auto& [name, value] : vars) set(name, value);
  }
  // Overwrites an existing value. A name set twice is recorded twice, which is harmless because
  // unsetting a missing variable does nothing.
  void set(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
    names_.push_back(name);
  }
  // Variables are removed, not put back to an earlier value, so use names that nothing else in the
  // process relies on.
  ~ScopedEnv() {
    for (const auto& name : names_) unsetenv(name.c_str());
  }

 private:
  std::vector<std::string> names_;
};

}  // namespace

TEST(ExpandEnvVars, ResolvesReferences) {
  ScopedEnv env{{"SKYVANE_T_ROOT", "/home/u"},
                {"SKYVANE_T_OUTER", "${SKYVANE_T_INNER}/x"},
                {"SKYVANE_T_INNER", "/b"},
                {"SKYVANE_T_EMPTY", ""}};
  unsetenv("NO_SUCH_VAR");
  struct Case {
    const char* input;
    const char* output;
    std::string error;
  };
  // Values are expanded again after insertion: ${SKYVANE_T_OUTER}/y becomes ${SKYVANE_T_INNER}/x/y
  // and then /b/x/y. An empty value counts as set, while $HOME, ${} and an unclosed brace are
  // plain text and no error.
  const Case cases[] = {
      {.input = "${SKYVANE_T_ROOT}/data", .output = "/home/u/data", .error = ""},
      {.input = "/plain/path", .output = "/plain/path", .error = ""},
      {.input = "", .output = "", .error = ""},
      {.input = "${SKYVANE_T_OUTER}/y", .output = "/b/x/y", .error = ""},
      {.input = "${SKYVANE_T_ROOT}:${SKYVANE_T_INNER}", .output = "/home/u:/b", .error = ""},
      {.input = "${SKYVANE_T_EMPTY}rel", .output = "rel", .error = ""},
      {.input = "$HOME/${}/${unterminated", .output = "$HOME/${}/${unterminated", .error = ""},
      {.input = "${NO_SUCH_VAR}/x",
       .output = "${NO_SUCH_VAR}/x",
       .error = "\n* Unable to resolve ${NO_SUCH_VAR}/x. NO_SUCH_VAR not found in environment variables."},
      // Replacements made before the unset name stay in the output.
      {.input = "${SKYVANE_T_ROOT}/${NO_SUCH_VAR}",
       .output = "/home/u/${NO_SUCH_VAR}",
       .error = "\n* Unable to resolve ${SKYVANE_T_ROOT}/${NO_SUCH_VAR}. NO_SUCH_VAR not found in environment "
                "variables."},
  };
  for (const auto& c : cases) {
    // The old content must be gone in all cases, even for empty input.
    std::string out = "stale";
    EXPECT_EQ(expand_env_vars(c.input, out), c.error) << c.input;
    EXPECT_EQ(out, c.output) << c.input;
  }
}

// SELF yields itself again, while PING and PONG add an "a" on each round trip. The message quotes
// the original input, not the text grown so far.
TEST(ExpandEnvVars, LoopingReferenceEndsAtTheBound) {
  ScopedEnv env{{"SKYVANE_T_SELF", "${SKYVANE_T_SELF}"},
                {"SKYVANE_T_PING", "a${SKYVANE_T_PONG}"},
                {"SKYVANE_T_PONG", "${SKYVANE_T_PING}"}};
  for (const char* input : {"${SKYVANE_T_SELF}/x", "${SKYVANE_T_PING}"}) {
    std::string out;
    const std::string error = expand_env_vars(input, out);
    EXPECT_EQ(error, std::string("\n* Unable to resolve ") + input +
                         ". More than 64 nested environment variable references.");
  }
}

TEST(ExpandEnvVars, SixtyFourReplacementsAreAllowed) {
  // SKYVANE_T_C0 -> SKYVANE_T_C1 -> ... -> "end": one replacement per link.
  auto chain = [](int links) {
    // Held by pointer so that the guard outlives the lambda; the variables go when the caller's
    // block ends.
    auto env = std::make_unique<ScopedEnv>(std::initializer_list<std::pair<std::string, std::string>>{});
    // For 64 links, C0 to C62 each point to the next and C63 holds "end", which makes 64
    // replacements in all.
    for (int i = 0; i + 1 < links; ++i) {
      env->set("SKYVANE_T_C" + std::to_string(i), "${SKYVANE_T_C" + std::to_string(i + 1) + "}");
    }
    env->set("SKYVANE_T_C" + std::to_string(links - 1), "end");
    return env;
  };
  {
    auto env = chain(64);
    std::string out;
    EXPECT_EQ(expand_env_vars("${SKYVANE_T_C0}", out), "");
    EXPECT_EQ(out, "end");
  }
  {
    // One link more needs a 65th replacement, which is past the bound.
    auto env = chain(65);
    std::string out;
    EXPECT_NE(expand_env_vars("${SKYVANE_T_C0}", out), "");
  }
}
