// Deployment settings: the optional file, its checks and its round trip.
#include "common/deployment_settings.h"

#include "common/url_parts.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

// A raw string, so the \n in switch_text stays a backslash and an n here, and the YAML double
// quotes turn it into one newline: 7 letters plus 1 make the 8 bytes the parser asks for. The
// refusal test below edits this text by searching it, so a changed line here must be changed in
// its table too.
const char* kValid = R"(account_id: "000000000000"
identity_pool_id: "us-east-1:11111111-2222-4333-8444-555555555555"
archive_list_bucket: archive
log_bucket: logs
switch_text: "ALLOWED\n"
archive_host_suffix: ".data.archive.lan"
endpoints:
  s3: http://127.0.0.1:5000/
  dynamodb: https://db.example.org
)";

TEST(DeploymentSettings, ParsesAFileAndKeepsTheDefaultsOfWhatItLeavesOut) {
  DeploymentSettings s = parse_deployment_settings(kValid);
  EXPECT_EQ(s.account_id, "000000000000");
  EXPECT_EQ(s.switch_text, "ALLOWED\n");
  EXPECT_EQ(s.endpoints.at("s3"), "http://127.0.0.1:5000");  // trailing slash dropped
  // None of the names checked from here on occur in kValid, so these values come from the
  // defaults.
  EXPECT_EQ(s.collections_table, "LocalCollectionsDebug");
  EXPECT_EQ(s.key_table, "LocalCollections");
  EXPECT_EQ(s.progress_table, "EngineProgress");
  EXPECT_EQ(s.open_data_archive_table, "OpenDataArchive");
  EXPECT_EQ(s.switch_object_key, "ALLOW_DAV_DOWNLOADS");
  EXPECT_EQ(s.throttle_function, "throttle_dav_download_func");
  // Two emitted texts are compared, so a setting the writer emits but the parser misreads shows
  // up. The newline is checked by itself because a writer that left it unescaped could lose it.
  DeploymentSettings again = parse_deployment_settings(deployment_settings_to_yaml(s));
  EXPECT_EQ(deployment_settings_to_yaml(again), deployment_settings_to_yaml(s));
  EXPECT_EQ(again.switch_text, "ALLOWED\n");
}

// Each case makes one edit to kValid and expects a std::runtime_error whose message contains the
// reason, so a refusal for some other cause does not pass.
TEST(DeploymentSettings, RefusesWhatCannotBeRight) {
  struct Case {
    const char* what;
    // The first occurrence of replace is swapped for with. "not a map" uses the whole of kValid
    // and so swaps the entire document.
    std::string replace, with;
    const char* reason;
  } cases[] = {
      {"short account", "\"000000000000\"", "\"1234\"", "account_id must be 12 decimal digits"},
      {"pool without region", "us-east-1:", "", "identity_pool_id must be"},
      {"switch text of 7 bytes", "\"ALLOWED\\n\"", "\"ALLOWED\"", "switch_text must be 8 bytes"},
      {"suffix without dot", "\".data.archive.lan\"", "\"xdata.archive.lan\"", "archive_host_suffix must be"},
      {"plain http away from loopback", "http://127.0.0.1:5000/", "http://10.0.0.7:5000", "plain http"},
      {"endpoint with a path", "https://db.example.org", "https://db.example.org/x", "must not carry a path"},
      {"unknown scheme", "https://db.example.org", "file:///etc/passwd", "not an http or https URL"},
      {"unknown setting", "log_bucket:", "log_buckett:", "Unknown deployment setting log_buckett"},
      {"unknown service", "dynamodb:", "sqs:", "Unknown endpoint service sqs"},
      {"not a map", std::string(kValid), "- a\n- b\n", "must be a map"},
      {"broken YAML", "endpoints:", "endpoints: [", "Cannot parse"},
  };
  for (const auto& c : cases) {
    std::string text = kValid;
    auto at = text.find(c.replace);
    // Catches a case that no longer matches kValid; replace() at npos would throw out_of_range
    // instead of naming the case.
    ASSERT_NE(at, std::string::npos) << c.what;
    text.replace(at, c.replace.size(), c.with);
    try {
      parse_deployment_settings(text);
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

TEST(DeploymentSettings, AbsentFileMeansNoDeploymentAndTheVariableNamesAnother) {
  TempDir share;
  // The variable may be inherited from the shell and would then name another file than the one in
  // share.
  unsetenv(kDeploymentEnvVar);
  auto none = load_deployment_settings(share.path());
  EXPECT_FALSE(none.settings);
  EXPECT_TRUE(none.error.empty());
  EXPECT_EQ(none.path, share / kDeploymentFileName);

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(share / kDeploymentFileName) << kValid;
  auto found = load_deployment_settings(share.path());
  ASSERT_TRUE(found.settings) << found.error;

  std::ofstream(share / "broken.yml") << "account_id: [";
  // The valid file is still in share, so an error here shows that the variable wins over it.
  setenv(kDeploymentEnvVar, (share / "broken.yml").c_str(), 1);
  auto broken = load_deployment_settings(share.path());
  EXPECT_FALSE(broken.settings);
  EXPECT_NE(broken.error.find("broken.yml"), std::string::npos) << broken.error;
  setenv(kDeploymentEnvVar, share.path().c_str(), 1);  // a directory
  EXPECT_FALSE(load_deployment_settings(share.path()).error.empty());
  // The environment belongs to the process, so a value left behind would reach later tests.
  unsetenv(kDeploymentEnvVar);
}

TEST(UrlParts, SplitsAndRecognisesLoopback) {
  UrlParts p;
  ASSERT_TRUE(split_url("http://127.0.0.1:5000/a/b?x=1&y", p));
  EXPECT_EQ(p.scheme, "http");
  EXPECT_EQ(p.host_header(), "127.0.0.1:5000");
  EXPECT_EQ(p.path, "/a/b");
  EXPECT_EQ(p.query, "x=1&y");
  // p is reused on purpose: the path must become "/" and not keep "/a/b" from the call before. The
  // IPv6 brackets stay part of the host.
  ASSERT_TRUE(split_url("HTTPS://[::1]:8443", p));
  EXPECT_EQ(p.host, "[::1]");
  EXPECT_EQ(p.path, "/");
  EXPECT_FALSE(split_url("http://user@host/", p));
  EXPECT_FALSE(split_url("no-scheme", p));
  EXPECT_FALSE(split_url("http://host:12a/", p));
  for (const char* host : {"127.0.0.1", "127.9.9.9", "localhost", "[::1]"}) EXPECT_TRUE(is_loopback_host(host)) << host;
  for (const char* host : {"128.0.0.1", "example.org", "127.0.0.1.example.org", "0.0.0.0"})
    EXPECT_FALSE(is_loopback_host(host)) << host;
  // With true the slash is kept, with false it becomes %2F. The é is two bytes in UTF-8 and gives
  // two escapes, %C3%A9.
  EXPECT_EQ(uri_encode("a b/c~d+é", true), "a%20b/c~d%2B%C3%A9");
  EXPECT_EQ(uri_encode("a/b", false), "a%2Fb");
}

}  // namespace
