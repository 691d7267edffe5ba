// The download step against servers and data directories that do not play
// fair: replies longer than the listed size (with and without a length) and
// planted links, FIFOs and directories where a download would write. Each case
// gives its error and stays within a bound on time, memory and bytes written.

#include "server/engine/engine.h"

#include "engine_fixture.h"
#include "common/config.h"
#include "server/engine/anon_aws_authenticator.h"
#include "server/engine/download_environment.h"
#include "server/engine/download_link.h"
#include "support/cloud_fake.h"
#include "support/log_capture.h"
#include "support/scripted_http_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

namespace {

// What one case cost the process: wall time, bytes handed to write() by
// every thread (files, sockets, the console; nginx is another process) and
// the growth of the resident high-water mark.
class CaseCost {
 public:
  CaseCost() : start_(std::chrono::steady_clock::now()), written_(io_field("wchar")) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the high-water mark restarts at the current size
    rss_ = status_kib("VmRSS");
  }
  double seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }
  uint64_t bytes_written() const { return io_field("wchar") - written_; }
  uint64_t peak_growth_kib() const {
    const uint64_t peak = status_kib("VmHWM");
    return peak > rss_ ? peak - rss_ : 0;
  }

 private:
  static uint64_t io_field(const std::string& name) {
    std::ifstream in("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value) {
      if (key == name + ":") return value;
    }
    return 0;
  }
  static uint64_t status_kib(const std::string& name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1));
    }
    return 0;
  }

  std::chrono::steady_clock::time_point start_;
  uint64_t written_;
  uint64_t rss_ = 0;
};

// Three attempts with their logs and TLS records stay well inside this; a
// server that fills the disk does not.
constexpr uint64_t kWriteSlack = 512 * 1024;
constexpr uint64_t kPeakGrowthKib = 64 * 1024;
constexpr double kSeconds = 30.0;

void expect_within(const CaseCost& cost, uint64_t file_bytes) {
  EXPECT_LE(cost.bytes_written(), file_bytes + kWriteSlack);
  EXPECT_LE(cost.peak_growth_kib(), kPeakGrowthKib);
  EXPECT_LE(cost.seconds(), kSeconds);
}

class HostileDownload : public ::testing::Test {
 protected:
  HostileDownload() : env(dir.path()), engine(env.make_engine()) {}

  TempDir dir;
  DownloadEnvironment env;
  std::unique_ptr<Engine> engine;
};

}  // namespace

TEST_F(HostileDownload, ServerSendingMoreThanTheListedSizeIsCutOffAndTheFileRemoved) {
  // Served 4 MiB for a listing of 50000 bytes: before the cut-off this wrote
  // the whole reply (300 MB from a server that kept sending).
  constexpr uint64_t kServed = 4 << 20;
  constexpr uint64_t kListed = 50000;
  struct Case {
    const char* name;
    const char* location;  // nginx path prefix: with or without a Content-Length
    bool archive;
    uint64_t on_disk;      // a correct prefix already downloaded
  };
  const Case cases[] = {
      {"with a length", "/files/", false, 0},
      {"without a length", "/unsized/", false, 0},
      {"resumed, with a length", "/files/", false, 20000},
      {"resumed, without a length", "/unsized/", false, 20000},
      {"head probe, then a long rest", "/files/", true, 0},
      {"archive host, resumed without a length", "/unsized/", true, 12000},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = env.serve(fmt::format("long{}.raw", n++), kServed, c.archive);
    file.uri = c.location + file.name;
    file.link = c.archive ? env.server->url_on(kTestArchiveHost, file.uri) : env.server->url(file.uri);
    auto listed = file;
    listed.bytes = file.bytes.substr(0, kListed);
    if (c.on_disk) write_file_bytes(env.downloads / file.name, file.bytes.substr(0, c.on_disk));
    env.set_files(*engine, {listed});
    LogCapture log({"Engine"});

    CaseCost cost;
    EXPECT_EQ(engine->download_files(), 2) << log.dump();
    expect_within(cost, 3 * kListed);
    EXPECT_FALSE(std::filesystem::exists(env.downloads / file.name));
    ASSERT_EQ(engine->progress.results.size(), 1u);
    EXPECT_EQ(engine->progress.results[0].state, DownloadFileState::SIZE_MISMATCH);
    EXPECT_LE(engine->progress.results[0].bytes_received, kListed);
    EXPECT_TRUE(log.has(fmt::format("Download failed: the server sent more than the listed {} bytes of {}", kListed,
                                    file.link)))
        << log.dump();
    EXPECT_EQ(engine->progress.error_msg_copy(),
              fmt::format("The server sent more than the listed {} bytes of {}. The file was removed.", kListed,
                          markdown_escape(file.link)));
  }
}

TEST_F(HostileDownload, ErrorReplyLongerThanTheListedSizeIsStillAnHttpError) {
  // A 404 page longer than a tiny listed file: the HTTP error, not the size, is what the user hears of.
  auto file = env.serve("tiny.raw", 10, false);
  file.link = env.server->url("/missing/tiny.raw");
  env.set_files(*engine, {file});
  CaseCost cost;
  EXPECT_EQ(engine->download_files(), 6);
  expect_within(cost, 0);
  EXPECT_FALSE(std::filesystem::exists(env.downloads / "tiny.raw"));
  EXPECT_EQ(engine->progress.results.at(0).http_code, 404);
  EXPECT_EQ(engine->progress.error_msg_copy().rfind("A 404 HTTP error occurred while downloading", 0), 0u);
}

TEST_F(HostileDownload, PlantedEntriesInTheDownloadsDirectoryAreNeverWrittenThrough) {
  // Before, a resumed download appended through downloads/<file> to whatever a link there named.
  const auto outside = dir / "outside.bin";
  const std::string outside_bytes(20000, 'o');
  enum class Kind { LinkToFile, DanglingLink, LinkToDirectory, Fifo, Directory };
  struct Case {
    const char* name;
    Kind kind;
    bool archive;
  };
  const Case cases[] = {
      {"link to a partial file elsewhere", Kind::LinkToFile, false},
      {"link to a partial file, archive host", Kind::LinkToFile, true},
      {"dangling link", Kind::DanglingLink, false},
      {"dangling link, archive host", Kind::DanglingLink, true},
      {"link to a directory", Kind::LinkToDirectory, false},
      {"FIFO", Kind::Fifo, false},  // opening it for writing would wait for a reader
      {"directory", Kind::Directory, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file_bytes(outside, outside_bytes);
    std::filesystem::remove(dir / "nowhere.bin");
    const auto file = env.serve(fmt::format("planted{}.raw", n++), 50000, c.archive);
    const auto entry = env.downloads / file.name;
    switch (c.kind) {
      case Kind::LinkToFile: std::filesystem::create_symlink(outside, entry); break;
      case Kind::DanglingLink: std::filesystem::create_symlink(dir / "nowhere.bin", entry); break;
      case Kind::LinkToDirectory: std::filesystem::create_directory_symlink(dir.path(), entry); break;
      case Kind::Fifo: ASSERT_EQ(mkfifo(entry.c_str(), 0600), 0); break;
      case Kind::Directory: std::filesystem::create_directory(entry); break;
    }
    env.server->clear_requests();
    env.set_files(*engine, {file});
    LogCapture log({"Engine"});

    CaseCost cost;
    // No transfer and no result: each attempt ends with fewer results than files.
    EXPECT_EQ(engine->download_files(), 0) << log.dump();
    expect_within(cost, 0);
    EXPECT_TRUE(engine->progress.results.empty());
    EXPECT_TRUE(log.has(fmt::format("Refusing to write {}: it is not a regular file", entry.string()))) << log.dump();
    EXPECT_EQ(engine->progress.error_msg_copy(),
              fmt::format("Refusing to write {}: it is not a regular file", markdown_escape(entry.string())));
    EXPECT_EQ(read_file_bytes(outside), outside_bytes);
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere.bin"));
    EXPECT_TRUE(env.server->requests(0, std::chrono::milliseconds(0)).empty());
    std::filesystem::remove(entry);
  }
}

namespace {

size_t items_in(const DeploymentSettings& dep, const std::string& table) {
  ScanRequest scan;
  scan.table = table;
  auto all = CloudFake::instance().dynamodb(dep).scan_all(scan);
  EXPECT_TRUE(all.ok()) << all.message();
  return all.ok() ? all.value().size() : 0;
}

void ensure_config() {
  try {
    Config::config_struct();
  } catch (const std::runtime_error&) {
    Config::create_instance();
  }
}

size_t entries_in(const std::filesystem::path& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

}  // namespace

TEST(HostileLinks, RefusedWhenTheJobStartsBeforeAnythingIsWritten) {
  // Before, an http or unsafe link surfaced only in the download step, after
  // the job's cloud record, key and preparation files existed; a link that is
  // not UTF-8 aborted a logged-in process from its job thread.
  auto& cloud = CloudFake::instance();
  const DeploymentSettings dep = cloud.make_deployment();
  auto auth = logged_in(dep);
  EngineFixture f(stage1_params(40), /*in_downloads=*/false);
  struct Case {
    std::string link;
    std::string message;
  };
  const Case cases[] = {
      {"https://host.example/\xff/job0.raw", "Refusing to download https://host.example/\\xff/job0.raw: the link is not valid UTF-8"},
      {"https://name@host.example/job0.raw",
       "Refusing to download https://name@host.example/job0.raw: a link must not carry user information"},
      {"http://host.example/job0.raw", "Refusing to download http://host.example/job0.raw: only https links can be downloaded"},
      {"file:///etc/passwd", "Refusing to download file:///etc/passwd: only https links can be downloaded"},
      {"https://host.example/..",
       "Download link https://host.example/.. does not end in a usable file name. Unsafe file name \"..\": a file name "
       "must be 1 to 255 characters of A-Z, a-z, 0-9, '.', '_', '+' or '-' and not \".\" or \"..\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    (*f.files.begin())->downlink_link = c.link;
    Engine e(auth);
    CaseCost cost;
    try {
      e.start(f.files, f.params);
      ADD_FAILURE() << "started";
    } catch (const std::runtime_error& err) {
      EXPECT_EQ(err.what(), c.message);
    }
    expect_within(cost, 0);
    EXPECT_FALSE(e.is_running());
    EXPECT_EQ(e.job_thread, nullptr);
    for (const auto& d : {f.downloads, f.prep, f.pub}) EXPECT_EQ(entries_in(d), 0u) << d;
  }
  EXPECT_EQ(items_in(dep, dep.collections_table), 0u);
  EXPECT_EQ(items_in(dep, dep.progress_table), 0u);
}

TEST(HostileLinks, NoExceptionLeavesTheJobThreadOnALinkThatCannotBeRecorded) {
  // Past the start's check (options set as an older caller could): the
  // progress item that holds the link cannot be encoded, and the job thread's
  // own failure handler writes one too.
  auto& cloud = CloudFake::instance();
  const DeploymentSettings dep = cloud.make_deployment();
  auto auth = logged_in(dep);
  EngineFixture f(stage1_params(40), /*in_downloads=*/false);
  Engine e(auth);
  f.attach(e);
  {
    std::lock_guard lock(e.progress.mutex);
    (*e.progress.job_params.files.begin())->downlink_link = "https://host.example/\xff/job0.raw";
  }
  LogCapture log({"Engine", "EngineProgress"});
  e.running = true;
  EXPECT_NO_THROW(e.engine_thread_func());
  EXPECT_EQ(e.progress.state.load(), JobState::FAILED);
  EXPECT_FALSE(e.is_running());
  EXPECT_TRUE(log.has("Engine::engine_thread_func() exception: Refusing to download https://host.example/\\xff/job0.raw: "
                      "the link is not valid UTF-8"))
      << log.dump();
  EXPECT_TRUE(log.mentions("Failed to create progress tracking item: ")) << log.dump();
}

TEST(HostileReplies, MalformedKeyRecordNamesItsCollection) {
  // Before, each of these failed with "map::at".
  auto& cloud = CloudFake::instance();
  const DeploymentSettings dep = cloud.make_deployment();
  auto auth = logged_in(dep);
  ensure_config();
  Engine e(auth);
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string uuid = "00000000-0000-4000-8000-000000000001";
  const auto text = [](const char* t) { return AttributeValue::make_s(t); };
  struct Case {
    const char* name;
    std::optional<AttributeValue> metadata;  // none: no metadata attribute
    std::string message;
  };
  const Case cases[] = {
      {"no metadata", std::nullopt, "no metadata map"},
      {"metadata a text", text("x"), "no metadata map"},
      {"metadata a list", AttributeValue::make_l({text("x")}), "no metadata map"},
      {"no key", AttributeValue::make_m({{"encryption_iv", text("00")}}), "no encryption_key text"},
      {"key a number", AttributeValue::make_m({{"encryption_key", AttributeValue::make_n("1")}, {"encryption_iv", text("00")}}),
       "no encryption_key text"},
      {"no iv", AttributeValue::make_m({{"encryption_key", text(std::string(64, 'a').c_str())}}), "no encryption_iv text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PutItemRequest put;
    put.table = dep.key_table;
    put.item = {{"uuid", text(uuid.c_str())}, {"collection_id", text(id.c_str())}};
    if (c.metadata) put.item.emplace("metadata", *c.metadata);
    ASSERT_TRUE(cloud.dynamodb(dep).put_item(put).ok());
    std::array<uint8_t, 32> key{};
    std::array<uint8_t, 16> iv{};
    try {
      e.lookup_collection_key(uuid, key, iv, id);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& err) {
      EXPECT_EQ(err.what(), fmt::format("The stored record of collection {} is malformed: {}", id, c.message));
    }
  }
}

TEST(HostileReplies, ServerTextsReachTheLogEscaped) {
  // An error text or reply with an escape sequence reached the terminal as it was.
  auto& cloud = CloudFake::instance();
  DeploymentSettings dep = cloud.make_deployment();
  ScriptedHttpServer database;
  database.set_default({400,
                        R"({"__type":"com.amazonaws.dynamodb.v20120810#Odd\u001b[31mType","message":"no \u001b]0;owned\u0007 item"})",
                        {{"Content-Type", "application/x-amz-json-1.0"}}});
  dep.endpoints["dynamodb"] = database.url();
  auto auth = logged_in(dep);
  ensure_config();
  Engine e(auth);
  auto capture = capture_every_logger();

  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 16> iv{};
  EXPECT_THROW(e.lookup_collection_key("00000000-0000-4000-8000-000000000002", key, iv, "abc"), std::runtime_error);
  cloud.set_function_reply(dep.throttle_function, R"({"status":"busy","message":"\u001b[2Jcleared"})");
  EXPECT_TRUE(e.check_throttle());
  cloud.set_function_reply(dep.throttle_function, "not json \x1b[5m\x7f");
  EXPECT_TRUE(e.check_throttle());

  // Line ends and tabs of the readable JSON payloads are the system's own.
  for (const auto& line : capture->lines()) {
    EXPECT_TRUE(std::all_of(line.text.begin(), line.text.end(), [](unsigned char b) {
      return (b >= 0x20 && b != 0x7f) || b == '\n' || b == '\t';
    })) << line.text;
  }
  EXPECT_TRUE(capture->mentions("failed: no \\x1b]0;owned\\x07 item")) << capture->dump();
  EXPECT_TRUE(capture->has("Failed to get message from Lambda function: \\x1b[2Jcleared")) << capture->dump();
  EXPECT_TRUE(capture->has("Response: not json \\x1b[5m\\x7f")) << capture->dump();
}
