// Downloads files through the engine's download step and prints each file's
// transfer rate, when its MD5 sum became known and whether that happened
// while the next file was still downloading.
//
//   download --url U [--url U2 ...] [--ca-file F] [--md5 M ...] [--dir D]
//   download --local-nginx BYTES [--files N] [--curl]
//
// Exits 0 only when every file was downloaded and verified, 2 when one was
// not, 1 on a usage or set-up error.
//
// With --local-nginx the benchmark serves N files of BYTES random bytes from
// its own nginx on 127.0.0.1 (throw-away CA) and, with --curl, also times the
// curl command line on the same file.

#include "bench_common.h"

#include "common/config.h"
#include "common/deployment_settings.h"
#include "common/hash.h"
#include "common/loggers.h"
#include "server/engine/engine.h"
#include "support/nginx_server.h"
#include "support/test_support.h"

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

namespace {

// One entry per file, at index file_number - 1. A value of -1 means the event has not been seen
// yet.
struct Timeline {
  double transfer_end = -1; // s since the step began; the result appeared
  double md5_known = -1;    // s since the step began
};

// Size of the file at `url` from a HEAD request.
uint64_t remote_size(const std::string& url, const std::string& ca_file) {
  // A HEAD request transfers no body, and redirects are followed so that the length is that of the
  // final response.
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  if (!ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
  CURLcode rc = curl_easy_perform(easy);
  // Stays negative when the length is unknown, which the check below turns into an exception. The
  // value is read before the cleanup because that frees the handle.
  curl_off_t length = -1;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  curl_easy_cleanup(easy);
  if (rc != CURLE_OK || length < 0)
    throw std::runtime_error(fmt::format("HEAD {} failed: {}", url, curl_easy_strerror(rc)));
  return static_cast<uint64_t>(length);
}

// The same seed gives the same bytes, so a run can be repeated. Data goes out in blocks of 2^17
// eight-byte words, 1 MiB, and the last one is cut: for 1,500,000 bytes the writes are 1,048,576
// and 451,424.
void write_random_file(const std::filesystem::path& path, uint64_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<uint64_t> block(1 << 17);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (uint64_t done = 0; done < size;) {
    for (auto& v : block) v = random();
    const uint64_t n = std::min<uint64_t>(size - done, block.size() * sizeof(uint64_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
  // The flush brings out errors of writes still in the buffer; an earlier failed write has left
  // the stream in a failed state and is caught here as well.
  if (!out.flush()) throw std::runtime_error("Unable to write " + path.string());
}

// True when every file ended SUCCESS.
bool run_engine(const std::vector<std::string>& urls, std::vector<std::string> md5s, const std::string& ca_file,
                const std::filesystem::path& work) {
  const auto downloads = work / "downloads";
  std::filesystem::create_directories(downloads);

  DeploymentSettings settings;
  settings.account_id = "000000000000";
  settings.identity_pool_id = "us-east-1:00000000-0000-4000-8000-000000000000";
  settings.ca_file = ca_file;
  const auto deployment = work / "deployment.yml";
  std::ofstream(deployment) << deployment_settings_to_yaml(settings);
  setenv(kDeploymentEnvVar, deployment.c_str(), 1);

  Config::create_instance();
  Engine engine(nullptr);
  engine.downloads_dir = downloads;
  JobParams params;
  for (size_t i = 0; i < urls.size(); ++i) {
    auto f = std::make_shared<OpenDataArchiveFile>();
    f->downlink_link = urls[i];
    f->size_bytes = remote_size(urls[i], ca_file);
    f->md5_sum = i < md5s.size() ? md5s[i] : "";
    f->object = "BENCH";
    f->start_utc = static_cast<double>(i);
    params.files.insert(f);
    std::filesystem::remove(downloads / std::filesystem::path(urls[i]).filename());
  }
  engine.progress.job_params = params;

  std::vector<Timeline> timeline(urls.size());
  std::atomic<bool> done{false};
  const auto start = BenchClock::now();
  // Watches the results the way the job panel does, under the transfer mutex.
  std::thread watcher([&] {
    while (!done) {
      {
        std::lock_guard lock(engine.progress.transfer_mutex);
        for (const auto& r : engine.progress.results) {
          auto& t = timeline[static_cast<size_t>(r.file_number - 1)];
          if (t.transfer_end < 0) t.transfer_end = seconds_since(start);
          if (t.md5_known < 0 && r.md5_progress == 100.0) t.md5_known = seconds_since(start);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  engine.prepare_downloads();
  const int32_t code = engine.download_many(1);
  const double wall = seconds_since(start);
  done = true;
  watcher.join();
  // A result or sum that arose between the watcher's last look and the end
  // (a file already on disk is checked within milliseconds) dates from the end.
  for (auto& t : timeline) {
    if (t.transfer_end < 0) t.transfer_end = wall;
    if (t.md5_known < 0) t.md5_known = wall;
  }

  uint64_t total = 0;
  size_t failed = urls.size() - engine.progress.results.size();  // files that got no result
  for (const auto& r : engine.progress.results) {
    const auto& t = timeline[static_cast<size_t>(r.file_number - 1)];
    const double began = r.file_number == 1 ? 0.0 : timeline[static_cast<size_t>(r.file_number - 2)].transfer_end;
    const double seconds = t.transfer_end - began;
    total += r.bytes_received;
    if (r.state != DownloadFileState::SUCCESS) ++failed;
    const size_t next = static_cast<size_t>(r.file_number);
    const double overlap =
        next < timeline.size() ? std::max(0.0, std::min(t.md5_known, timeline[next].transfer_end) - t.transfer_end)
                               : 0.0;
    // A file that moved no bytes (already on disk, or refused at once) has no rate.
    const std::string moved = r.bytes_received == 0 || seconds <= 0
                                  ? std::string("no bytes moved")
                                  : fmt::format("{} bytes in {:.3f} s = {:.1f} MB/s", r.bytes_received, seconds,
                                                r.bytes_received / seconds / 1e6);
    fmt::print("file {}: {}; MD5 known {:.3f} s after its transfer, {:.3f} s of it alongside the next transfer; {}\n",
               r.file_number, moved, t.md5_known - t.transfer_end, overlap, download_file_state_name(r.state));
  }
  const std::string rate = total == 0 || wall <= 0 ? "" : fmt::format(" = {:.1f} MB/s", total / wall / 1e6);
  fmt::print("step: code {}, {} bytes moved in {:.3f} s{}\n", code, total, wall, rate);

  for (const auto& r : engine.progress.results) {
    const auto t0 = BenchClock::now();
    const auto sum = md5_file_hex(r.path);
    if (!sum.empty())
      fmt::print("md5_file_hex of file {} alone: {:.3f} s ({:.0f} MB/s)\n", r.file_number, seconds_since(t0),
                 r.expected_size / seconds_since(t0) / 1e6);
  }
  if (failed > 0) {
    std::fflush(stdout);
    fmt::print(stderr, "download: {} of {} files failed\n", failed, urls.size());
  }
  return failed == 0 && code == 1;
}

// The time includes starting the curl process, not just the transfer. The single quotes keep
// spaces and characters such as & in a URL from being interpreted by a shell.
double run_curl(const std::string& url, const std::string& ca_file, const std::filesystem::path& out) {
  const auto t0 = BenchClock::now();
  run_command(fmt::format("curl -sS --fail --cacert '{}' -o '{}' '{}'", ca_file, out.string(), url));
  return seconds_since(t0);
}

} // namespace

int main(int argc, char** argv) {
  cxxopts::Options options("download", "Download files through the engine's download step");
  options.add_options()
      ("url", "https link (repeat for several files)", cxxopts::value<std::vector<std::string>>())
      ("ca-file", "CA bundle that signs the server's certificate", cxxopts::value<std::string>()->default_value(""))
      ("md5", "expected MD5 of each file, in --url order", cxxopts::value<std::vector<std::string>>())
      ("dir", "work directory (default: a fresh temporary one)", cxxopts::value<std::string>())
      ("local-nginx", "serve files of this many random bytes from a local nginx", cxxopts::value<uint64_t>())
      ("files", "with --local-nginx: how many files", cxxopts::value<int>()->default_value("2"))
      ("curl", "with --local-nginx: also time the curl command line on the first file")
      ("h,help", "Print help");
  try {
    auto args = options.parse(argc, argv);
    if (args.count("help")) {
      fmt::print("{}\n", options.help());
      return 0;
    }
    std::optional<TempDir> scratch;
    std::filesystem::path work;
    if (args.count("dir")) {
      work = args["dir"].as<std::string>();
      std::filesystem::create_directories(work);
    } else {
      scratch.emplace();
      work = scratch->path();
    }
    // The configuration and share directory of the run stay inside it.
    setenv("HOME", (work / "home").c_str(), 1);
    setenv("SKYVANE_SHARE", (work / "share").c_str(), 1);
    std::filesystem::create_directories(work / "home");
    register_engine_logger_names();
    setup_loggers();
    set_logger_levels(0, spdlog::level::warn);

    std::vector<std::string> urls;
    std::vector<std::string> md5s;
    std::string ca_file = args["ca-file"].as<std::string>();
    std::unique_ptr<NginxServer> server;
    if (args.count("local-nginx")) {
      const uint64_t size = args["local-nginx"].as<uint64_t>();
      std::filesystem::create_directories(work / "nginx");
      server = std::make_unique<NginxServer>(work / "nginx", 64 * 1024);
      ca_file = server->ca_file().string();
      for (int i = 0; i < args["files"].as<int>(); ++i) {
        const auto name = fmt::format("bench{}.raw", i);
        const auto path = server->root() / name;
        write_random_file(path, size, static_cast<uint64_t>(i) + 1);
        urls.push_back(server->url("/files/" + name));
        md5s.push_back(md5_file_hex(path));
      }
      fmt::print("serving {} files of {} bytes at {}\n", urls.size(), size, server->url("/files/"));
    } else {
      if (!args.count("url")) throw std::runtime_error("--url or --local-nginx is required");
      urls = args["url"].as<std::vector<std::string>>();
      if (args.count("md5")) md5s = args["md5"].as<std::vector<std::string>>();
    }

    // curl runs before and after the engine, so neither side alone meets a
    // cold cache or the other's write-back.
    auto time_curl = [&](const char* when) {
      if (!server || !args.count("curl")) return;
      const auto out = work / "curl.out";
      std::filesystem::remove(out);
      const double seconds = run_curl(urls.front(), ca_file, out);
      const auto size = std::filesystem::file_size(out);
      fmt::print("curl command line {}, file 1: {} bytes in {:.3f} s = {:.1f} MB/s\n", when, size, seconds,
                 size / seconds / 1e6);
      std::filesystem::remove(out);
    };
    time_curl("before");
    const bool all_verified = run_engine(urls, md5s, ca_file, work);
    time_curl("after");
    // Scripts that time downloads must not take a failed file for a measurement.
    return all_verified ? 0 : 2;
  } catch (const std::exception& e) {
    fmt::print(stderr, "download: {}\n", e.what());
    return 1;
  }
}
