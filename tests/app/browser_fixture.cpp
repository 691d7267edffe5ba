/*
 * Sets up a scratch backend and its settings for tests that need a SkyCentral, which is built only
 * on the first call to browser(). Changes to settings and the archive list therefore belong
 * between SetUp and that first call. run_query goes through browser() as well, then blocks until
 * the query thread has nothing left to do.
 */
#include "browser_fixture.h"

#include <fmt/format.h>

#include "common/config.h"
#include "common/config_struct.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

// Records are out of order: B precedes A, and A at 2000 s precedes A at 1900 s.
const char* const kThreeFileList = R"({"oda_files": [
  {"object": "B", "center_frequency": 1400.0, "bandwidth": 187.5, "start_utc": 1000.0, "duration": 300.0,
   "size_bytes": 100, "downlink_link": "https://archive.example/d/b0.raw", "md5_sum": "00000000000000000000000000000000"},
  {"object": "A", "center_frequency": 1000.0, "bandwidth": 187.5, "start_utc": 2000.0, "duration": 300.0,
   "size_bytes": 200, "downlink_link": "https://archive.example/d/a1.raw", "md5_sum": "11111111111111111111111111111111"},
  {"object": "A", "center_frequency": 1187.5, "bandwidth": 187.5, "start_utc": 1900.0, "duration": 300.0,
   "size_bytes": 300, "downlink_link": "https://archive.example/d/x.raw", "md5_sum": "22222222222222222222222222222222"}
]})";

void BrowserFixture::SetUp() {
  config = app.settings();
  config->server.skyvane_public.local = "require";
  data = env.dir / "data";
  fs::create_directories(data);  // the inventory reads its free space
  LocalBackendConfig backend("local", data.string(), true);
  backend.create_directories();
  config->server.local_backends = {backend};
  config->server.current_local_backend = 0;
}

void BrowserFixture::TearDown() { central.reset(); }

fs::path BrowserFixture::list_path() const { return Config::share_path() / "oda_files_valid.fb"; }

std::string BrowserFixture::list_bytes(const std::string& json) {
  // Three steps up from tests/app/browser_fixture.cpp reach the directory that holds records/.
  const fs::path schema = fs::path(__FILE__).parent_path().parent_path().parent_path() / "records" / "schemas" /
                          "oda_file_list.fbs";
  const fs::path json_path = env.dir / "oda_files_valid.json";
  write_file(json_path, json);
  // flatc names its output after the JSON file, hence oda_files_valid.bin below.
  run_command(fmt::format("flatc -b -o '{}' '{}' '{}' 2>&1", env.dir.path().string(), schema.string(), json_path.string()));
  return read_file(env.dir / "oda_files_valid.bin");
}

void BrowserFixture::write_list(const std::string& json) { write_file(list_path(), list_bytes(json)); }

SkyCentral& BrowserFixture::browser() {
  // Later calls return the same object, so set `login` before the first one.
  if (!central) central = std::make_unique<SkyCentral>(login);
  return *central;
}

void BrowserFixture::run_query() {
  SkyCentral& sky = browser();
  sky.request_archive_query();
  std::unique_lock lock(sky.query_mutex);
  // An empty queue is not enough, because the last query may have left it and still be running.
  sky.query_cv.wait(lock, [&] { return sky.queued_queries.empty() && sky.current_query == CENTRAL_QUERY_IDLE; });
}
