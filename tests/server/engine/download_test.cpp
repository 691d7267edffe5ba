// The download step against a real nginx on 127.0.0.1: head probes, resumed
// files, HTTP errors, MD5 checks, refused links and stop requests.

#include "server/engine/engine.h"

#include "common/hash.h"
#include "server/engine/download_environment.h"
#include "server/engine/download_link.h"
#include "support/log_capture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Members are built in declaration order, and each needs the one before it: env works inside dir,
// and engine comes from env. Destruction runs the other way, so the engine is gone before the
// server and the directory.
class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() : env(dir.path()), engine(env.make_engine()) {}

  std::string read(const std::filesystem::path& path) const { return read_file_bytes(path); }

  TempDir dir;
  DownloadEnvironment env;
  std::unique_ptr<Engine> engine;
};

// Lists the Range values of the requests for one URI, in the order of the log. An empty string is
// a request without a range, while an empty list means that the URI was not requested.
std::vector<std::string> ranges_of(const std::vector<NginxServer::Request>& requests, const std::string& uri) {
  std::vector<std::string> out;
  for (const auto& r : requests) {
    if (r.uri == uri) out.push_back(r.range);
  }
  return out;
}

// Requests the stop once `partial` holds some bytes of a running transfer. Its
// destructor ends the wait, so a step that ends first fails the test instead of
// hanging it.
class StopWhenPartial {
 public:
  StopWhenPartial(Engine& engine, std::filesystem::path partial, StopReason reason)
      : thread_([this, &engine, partial = std::move(partial), reason] {
          while (!done_) {
            std::error_code ec;
            const auto size = std::filesystem::file_size(partial, ec);
            // The file may not exist yet, so the size is read through the error_code overload and
            // a failure just means another round. Waiting for 16384 bytes ensures that the stop
            // meets a transfer that has already written data.
            if (!ec && size >= 16384) {
              engine.request_stop(reason);
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~StopWhenPartial() {
    // Must come before the join: if the file never reaches the threshold, this flag is the
    // thread's only way out of its loop.
    done_ = true;
    thread_.join();
  }
  // The thread's lambda holds this, so a copy would leave it watching the flag of another object.
  StopWhenPartial(const StopWhenPartial&) = delete;
  StopWhenPartial& operator=(const StopWhenPartial&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;  // declared last: starts once done_ exists
};

} // namespace

TEST_F(DownloadTest, TwoFilesArriveWholeOverHttp2WithTheHeadProbeOnTheArchiveHost) {
  const auto a = env.serve("a.raw", 30000, true);
  const auto b = env.serve("b.raw", 20000, false);
  env.set_files(*engine, {a, b});

  EXPECT_EQ(engine->download_files(), 1);
  EXPECT_EQ(read(env.downloads / "a.raw"), a.bytes);
  EXPECT_EQ(read(env.downloads / "b.raw"), b.bytes);

  // The argument is the number of log lines to wait for: two for a.raw, which is probed and then
  // continued, and one for b.raw.
  const auto requests = env.server->requests(3);
  EXPECT_EQ(ranges_of(requests, a.uri), (std::vector<std::string>{"bytes=0-9999", "bytes=10000-"}));
  EXPECT_EQ(ranges_of(requests, b.uri), (std::vector<std::string>{""}));
  for (const auto& r : requests) EXPECT_EQ(r.protocol, "HTTP/2.0") << r.uri;

  ASSERT_EQ(engine->progress.results.size(), 2u);
  for (const auto& result : engine->progress.results) {
    EXPECT_EQ(result.state, DownloadFileState::SUCCESS) << result.url;
    EXPECT_EQ(result.computed_md5, result.expected_md5);
    EXPECT_EQ(result.md5_progress, 100.0);
  }
  EXPECT_EQ(engine->progress.file_count.load(), 2u);
  // After the step no transfer is registered and the curl multi handle is gone, so a later step
  // starts from nothing.
  EXPECT_TRUE(engine->progress.active_transfers.empty());
  EXPECT_EQ(engine->multi_handle, nullptr);
}

TEST_F(DownloadTest, WhatIsOnDiskDecidesTheRequests) {
  struct Case {
    const char* name;
    uint64_t size;
    bool archive;
    int64_t on_disk;   // -1: no file
    std::vector<std::string> ranges;
  };
  // Plain files continue from whatever is on disk, with no range when that is 0 bytes. Archive
  // files need at least 10000 bytes to continue: 5000 bytes are thrown away and the probe starts
  // at 0, while 12345 bytes lead straight to bytes=12345-. A file of full size needs no request.
  const Case cases[] = {
      {"plain, none", 25000, false, -1, {""}},
      {"plain, empty file", 25000, false, 0, {""}},
      {"plain, prefix", 25000, false, 12345, {"bytes=12345-"}},
      {"archive, none", 25000, true, -1, {"bytes=0-9999", "bytes=10000-"}},
      {"archive, short prefix rewritten", 25000, true, 5000, {"bytes=0-9999", "bytes=10000-"}},
      {"archive, prefix", 25000, true, 12345, {"bytes=12345-"}},
      {"archive, exactly the probe", 25000, true, 10000, {"bytes=10000-"}},
      {"complete", 25000, true, 25000, {}},
      // A file no longer than the probe arrives whole with it.
      {"archive, small file", 5000, true, -1, {"bytes=0-9999"}},
      {"archive, 10000-byte file", 10000, true, -1, {"bytes=0-9999"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.server->clear_requests();
    // A new name for each case keeps the previous case's finished download from being taken for
    // this one's partial file.
    const auto file = env.serve(fmt::format("f{}.raw", n++), c.size, c.archive);
    // The file on disk is a true prefix of the served bytes, so a resumed download can still end
    // with the right content and sum.
    if (c.on_disk >= 0) write_file_bytes(env.downloads / file.name, file.bytes.substr(0, c.on_disk));
    env.set_files(*engine, {file});

    EXPECT_EQ(engine->download_files(), 1);
    EXPECT_EQ(read(env.downloads / file.name), file.bytes);
    // For the complete file the expected count is 0, so nothing is waited for and the list must be
    // empty.
    EXPECT_EQ(ranges_of(env.server->requests(c.ranges.size()), file.uri), c.ranges);
  }
}

TEST_F(DownloadTest, NotFoundRemovesTheFileAndGivesUpAfterThreeAttempts) {
  const std::string link = env.server->url("/missing/gone.raw");
  // The record is built by hand and nothing is put on the server, so the request ends in a 404.
  // The 30000 bytes only supply a listed size and sum.
  env.set_files(*engine, {DownloadEnvironment::File{"gone.raw", link, "/missing/gone.raw", std::string(30000, 'x')}});
  // Set by hand because the step is called directly; the later is_running check then shows that
  // the step itself cleared it.
  engine->running = true;

  // Code 6 is the result after the last attempt, and the three logged requests below are one for
  // each attempt.
  EXPECT_EQ(engine->download_files(), 6);
  EXPECT_FALSE(std::filesystem::exists(env.downloads / "gone.raw"));
  EXPECT_EQ(env.server->requests(3).size(), 3u);
  EXPECT_FALSE(engine->is_running());
  EXPECT_EQ(engine->progress.error_msg_copy(),
            fmt::format("A 404 HTTP error occurred while downloading [{}]({}). Please visit the [Skyvane Discord "
                        "channel](https://chat.example/invite) if you'd like to help investigate the issue further. Or "
                        "try downloading the file directly from [https://search.example/find](https://search.example/find)",
                        link, link));
  ASSERT_EQ(engine->progress.results.size(), 1u);
  EXPECT_EQ(engine->progress.results[0].http_code, 404);
  EXPECT_EQ(engine->progress.results[0].state, DownloadFileState::HTTP_ERROR);
}

TEST_F(DownloadTest, ServerFileOfAnotherSizeThanListed) {
  struct Case {
    const char* name;
    bool archive;
    uint64_t served;   // bytes the server holds
    uint64_t listed;   // the archive list's size
    int32_t code;      // of one attempt
    bool kept;
    std::string text;  // the user text, with {link} for the link
  };
  const Case cases[] = {
      {"whole reply, short", false, 20000, 30000, 2, true,
       "The download claimed to be successful, but had an unexpected size of 20000 vs 30000 bytes"},
      // Refused from its Content-Length, before any byte is written.
      {"whole reply, long", false, 30000, 20000, 2, false,
       "The server sent more than the listed 20000 bytes of {link}. The file was removed."},
      // The probe brings the whole short file: no sum was taken, so the verdict
      // compares an empty one.
      {"probe shorter than 10000", true, 5000, 25000, 3, false,
       "The download claimed to be successful, but {link} had an unexpected MD5 sum:  vs {md5}. You can try to "
       "download it again."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = env.serve(fmt::format("z{}.raw", n++), c.served, c.archive);
    const std::string listed_bytes = file.bytes + std::string(c.listed > c.served ? c.listed - c.served : 0, 'x');
    auto listed = file;
    listed.bytes = listed_bytes.substr(0, c.listed);
    env.set_files(*engine, {listed});
    engine->prepare_downloads();

    EXPECT_EQ(engine->download_many(1), c.code);
    EXPECT_EQ(std::filesystem::exists(env.downloads / file.name), c.kept);
    std::string text = c.text;
    if (auto at = text.find("{link}"); at != std::string::npos) text.replace(at, 6, markdown_escape(file.link));
    if (auto at = text.find("{md5}"); at != std::string::npos) text.replace(at, 5, md5_hex(listed.bytes));
    EXPECT_EQ(engine->progress.error_msg_copy(), text);
  }
}

TEST_F(DownloadTest, WrongSumOnACompleteFileIsCheckedWithoutARequestAndRemoved) {
  auto file = env.serve("w.raw", 15000, false);
  // The length matches the listed 15000 bytes and only the content differs, so the file counts as
  // complete and goes straight to the MD5 check.
  write_file_bytes(env.downloads / "w.raw", std::string(15000, 'w'));
  env.set_files(*engine, {file});
  engine->prepare_downloads();

  EXPECT_EQ(engine->download_many(1), 3);
  EXPECT_TRUE(env.server->requests().empty());
  const std::string computed = md5_hex(std::string(15000, 'w'));
  EXPECT_EQ(engine->progress.error_msg_copy(),
            fmt::format("The download claimed to be successful, but {} had an unexpected MD5 sum: {} vs {}. You can "
                        "try to download it again.",
                        markdown_escape(file.link), computed, md5_hex(file.bytes)));
  // The next attempt fetches it anew instead of summing the same bytes again.
  EXPECT_FALSE(std::filesystem::exists(env.downloads / "w.raw"));
  EXPECT_EQ(engine->download_many(1), 1);
  EXPECT_EQ(read(env.downloads / "w.raw"), file.bytes);
}

TEST_F(DownloadTest, LinksOtherThanHttpsAreRefusedBeforeAnyTransfer) {
  const auto secret = dir / "secret.raw";
  write_file_bytes(secret, "local bytes");
  const auto good = env.serve("ok.raw", 12000, false);
  // The first three fail on their scheme. The last is an https link, but its final component is ..
  // and gives no usable file name.
  const std::string links[] = {
      "file://" + secret.string(),
      fmt::format("http://127.0.0.1:{}/files/ok.raw", env.server->port()),
      "ftp://127.0.0.1/secret.raw",
      env.server->url("/files/.."),
  };
  for (const auto& link : links) {
    SCOPED_TRACE(link);
    // The good file is listed first, with the earlier start time. An empty directory and an empty
    // request log therefore show that the whole set is checked before the first transfer starts.
    env.set_files(*engine, {good, DownloadEnvironment::File{"secret.raw", link, "", "local bytes"}});
    EXPECT_THROW(engine->download_files(), std::runtime_error);
    EXPECT_TRUE(std::filesystem::is_empty(env.downloads));
  }
  EXPECT_TRUE(env.server->requests().empty());
}

TEST_F(DownloadTest, RedirectToPlainHttpIsNotFollowed) {
  auto file = env.serve("r.raw", 12000, false);
  // Only the link changes. set_files still takes size and sum from the served bytes, so the
  // redirect is the one thing that can make this download fail.
  file.link = env.server->url("/redirect-http/r.raw");
  env.set_files(*engine, {file});
  engine->prepare_downloads();

  // Code 4 reports a transfer that curl itself ended with an error; the curl code in the result
  // tells which one.
  EXPECT_EQ(engine->download_many(1), 4);
  ASSERT_EQ(engine->progress.results.size(), 1u);
  EXPECT_EQ(engine->progress.results[0].curl_code, CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_NE(engine->progress.results[0].error_text, "");
  EXPECT_EQ(env.server->requests(1).size(), 1u); // only the redirect itself
}

TEST_F(DownloadTest, TheServerIsTrustedOnlyThroughTheCaFileSetting) {
  // The fixture has already built the engine with the CA in the settings, so this also shows that
  // the settings are read when the download runs and not when the engine is made.
  env.write_deployment(/*with_ca=*/false);
  const auto file = env.serve("c.raw", 12000, false);
  env.set_files(*engine, {file});
  engine->prepare_downloads();

  EXPECT_EQ(engine->download_many(1), 4);
  ASSERT_EQ(engine->progress.results.size(), 1u);
  EXPECT_EQ(engine->progress.results[0].curl_code, CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(DownloadTest, EmptySelectionAndUnwritableDirectory) {
  env.set_files(*engine, {});
  // Nothing to download counts as success, with the same code 1 as a finished set.
  EXPECT_EQ(engine->download_files(), 1);
  EXPECT_TRUE(engine->progress.results.empty());

  // A downloads "directory" that is a file: every fopen fails.
  write_file_bytes(dir / "not_a_dir", "x");
  engine->downloads_dir = dir / "not_a_dir";
  LogCapture capture({"Engine"});
  env.set_files(*engine, {env.serve("u.raw", 12000, false)});
  // Code 0 means that a local file could not be opened. That happens before the transfer, so the
  // server sees no request.
  EXPECT_EQ(engine->download_files(), 0);
  EXPECT_TRUE(capture.mentions("Unable to fopen " + (dir / "not_a_dir" / "u.raw").string())) << capture.dump();
  EXPECT_TRUE(env.server->requests().empty());
}

TEST_F(DownloadTest, StopDuringATransferKeepsThePartialFileForTheNextAttempt) {
  // About 4 s at the slow path's rate.
  auto file = env.serve("s.raw", 4 * env.server->slow_rate(), false);
  // file.uri still names the fast path, which is why the check at the end spells out /slow/s.raw.
  file.link = env.server->url("/slow/s.raw");
  env.set_files(*engine, {file});
  engine->running = true;

  const auto partial = env.downloads / "s.raw";
  {
    // Created before the blocking call and joined at the end of this block, so no other thread
    // touches the engine while the checks below run.
    StopWhenPartial stopper(*engine, partial, StopReason::USER_REQUEST);
    EXPECT_EQ(engine->download_files(), 7);
  }
  EXPECT_FALSE(engine->is_running());
  const auto kept = std::filesystem::file_size(partial);
  EXPECT_GE(kept, 16384u);
  EXPECT_LT(kept, file.bytes.size());
  // What was kept must be an exact prefix, since the next attempt asks only for the bytes from
  // that offset on.
  EXPECT_EQ(read(partial), file.bytes.substr(0, kept));

  // The reason stays set after the stopped step, so it is put back before the engine is used
  // again.
  engine->stop_reason = StopReason::CONTINUE;
  // nginx logs the stopped request only once it sees the close; wait for that
  // line so it is not counted as a request of the next attempt.
  env.server->requests(1);
  env.server->clear_requests();
  EXPECT_EQ(engine->download_files(), 1);
  EXPECT_EQ(read(partial), file.bytes);
  EXPECT_EQ(ranges_of(env.server->requests(1), "/slow/s.raw"), (std::vector<std::string>{fmt::format("bytes={}-", kept)}));
}

TEST_F(DownloadTest, EachStopReasonEndsTheStepWithItsCode) {
  struct Case {
    StopReason reason;
    int32_t code;
  };
  const Case cases[] = {
      {StopReason::USER_REQUEST, 7},
      {StopReason::ENGINE_DESTRUCT, 7},
      // Returned, not thrown: the job thread reads the reason and ends LOW_DISK_SPACE.
      {StopReason::LOW_DISK_SPACE, -1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(stop_reason_name(c.reason));
    auto file = env.serve(fmt::format("q{}.raw", n++), 4 * env.server->slow_rate(), false);
    file.link = env.server->url("/slow/" + file.name);
    env.set_files(*engine, {file});
    // The previous case left its stop reason set and running cleared, so both are restored before
    // the next step.
    engine->stop_reason = StopReason::CONTINUE;
    engine->running = true;

    {
      StopWhenPartial stopper(*engine, env.downloads / file.name, c.reason);
      EXPECT_EQ(engine->download_files(), c.code);
    }
    EXPECT_FALSE(engine->is_running());
    // A file shorter than the full size proves that the stop cut the transfer off and did not
    // arrive after its end.
    EXPECT_LT(std::filesystem::file_size(env.downloads / file.name), file.bytes.size());
    EXPECT_EQ(engine->download_thread, nullptr);
  }
}

TEST_F(DownloadTest, ServerThatIgnoresRangesStillCompletes) {
  // The probe answered with the whole file (200) is no probe.
  auto probed = env.serve("n1.raw", 25000, true);
  probed.link = env.server->url_on(kTestArchiveHost, "/norange/n1.raw");
  probed.uri = "/norange/n1.raw";
  // A prefix the server will not continue is dropped, and the next attempt starts over.
  auto resumed = env.serve("n2.raw", 25000, false);
  resumed.link = env.server->url("/norange/n2.raw");
  resumed.uri = "/norange/n2.raw";
  write_file_bytes(env.downloads / "n2.raw", resumed.bytes.substr(0, 12345));
  env.set_files(*engine, {probed, resumed});

  EXPECT_EQ(engine->download_files(), 1);
  EXPECT_EQ(read(env.downloads / "n1.raw"), probed.bytes);
  EXPECT_EQ(read(env.downloads / "n2.raw"), resumed.bytes);
  const auto requests = env.server->requests(3);
  EXPECT_EQ(ranges_of(requests, probed.uri), (std::vector<std::string>{"bytes=0-9999"}));
  EXPECT_EQ(ranges_of(requests, resumed.uri), (std::vector<std::string>{"bytes=12345-", ""}));
}
