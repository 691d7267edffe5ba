/*
 * Starts a Python process that serves the fake cloud on two local ports, and gives tests clients
 * and settings that point at it. The constructor forks the process and learns the ports from one
 * JSON line on its standard output; the destructor ends it by closing its standard input. Seeding,
 * canned function replies and recorded calls go through control() as HTTP requests, while objects
 * and table items are handled by the real S3 and DynamoDB clients. make_deployment() comes first
 * in a test, since its result names the resources the other calls work on.
 */
#include "support/cloud_fake.h"

#include "common/hash.h"
#include "common/loggers.h"
#include "platform/aws/http_transport.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef SKYVANE_TEST_SUPPORT_DIR
#error "SKYVANE_TEST_SUPPORT_DIR must name tests/support"
#endif

namespace {

// Reads up to the first newline, one byte at a time, so nothing after that line is consumed. The
// deadline covers the whole line: each poll gets only the time left, and a timed-out or
// interrupted poll goes round again to the check of the deadline.
std::string read_line(int fd, int timeout_ms) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) throw std::runtime_error("The cloud fake did not report its ports in time");
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char c;
    ssize_t n = read(fd, &c, 1);
    // Zero means end of file: the child has gone, for example because python3 could not be run,
    // and waiting longer is pointless.
    if (n <= 0) throw std::runtime_error("The cloud fake ended before reporting its ports");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

namespace {

// What the fixtures hand out as credentials: moto's identity pools always
// give the first three, the static test keys are ours.
const char* kTestAccessKey = "AKIDSKYVANETEST";
const char* kTestSecretKey = "skyvane-test-secret-key";
// Every credential a fixture can return has to be listed here, or secret_leaks() will not look for
// it.
const char* kHandedOutSecrets[] = {"TESTACCESSKEY12345", "ABCSECRETKEY", "ABC12345", kTestAccessKey, kTestSecretKey};

}  // namespace

std::vector<std::string> handed_out_secrets() {
  return std::vector<std::string>(std::begin(kHandedOutSecrets), std::end(kHandedOutSecrets));
}

// Returns the full text of each offending line; a line holding two of the secrets appears twice.
// Empty secrets are skipped because an empty string is found in every line.
std::vector<std::string> secret_leaks(const LogCapture& capture, const std::vector<std::string>& secrets) {
  std::vector<std::string> leaks;
  for (const auto& line : capture.lines())
    for (const auto& secret : secrets)
      if (!secret.empty() && line.text.find(secret) != std::string::npos) leaks.push_back(line.text);
  return leaks;
}

std::unique_ptr<LogCapture> capture_every_logger() {
  std::vector<std::string> names;
  {
    // The lock covers just the copying of the names. Loggers registered after this point are not
    // part of the capture.
    std::lock_guard lock(logger_names_mutex);
    names = logger_names;
  }
  return std::make_unique<LogCapture>(names);
}

std::filesystem::path support_file(const std::string& name) {
  return std::filesystem::path(SKYVANE_TEST_SUPPORT_DIR) / name;
}


// A static local is initialised once even with several threads. If the constructor throws, the
// next call tries again.
CloudFake& CloudFake::instance() {
  static CloudFake fake;
  return fake;
}

CloudFake::CloudFake() {
  const std::string script = support_file("cloud_fake.py").string();  // no allocation after fork
  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of programs started later. A stray copy of the
  // input's write end would keep the server from seeing end of file when the destructor closes
  // ours.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The copies made by dup2 do not carry the close-on-exec flag, so standard input and output
    // survive the exec while the original pipe ends are closed.
    dup2(in[0], 0);
    dup2(out[1], 1);
    execlp("python3", "python3", script.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails. _exit skips the destructors and exit handlers copied from the
    // test process.
    _exit(127);
  }
  // The parent must drop the child's ends. With out[1] still open here, read_line would never see
  // end of file after the child died and would wait out the full 60 seconds.
  close(in[0]);
  close(out[1]);
  pid_ = pid;
  owner_ = getpid();
  stdin_fd_ = in[1];
  std::string line;
  try {
    line = read_line(out[0], 60000);
  } catch (const std::exception& e) {
    close(out[0]);
    throw std::runtime_error(fmt::format(
        "{}. The tests need moto 5, boto3 and Flask in the machine's python3 (python3 -c \"import moto, flask\"; "
        "install them with pip into that Python).", e.what()));
  }
  close(out[0]);
  auto ports = nlohmann::json::parse(line);
  moto_url_ = fmt::format("http://127.0.0.1:{}", ports.at("moto").get<int>());
  functions_url_ = fmt::format("http://127.0.0.1:{}", ports.at("functions").get<int>());
}

CloudFake::~CloudFake() {
  // A forked child of the test process that exits normally runs this too:
  // only the process that started the servers may stop them.
  if (getpid() != owner_) return;
  // Closing the pipe gives the server end of file on its standard input. It then has 100 * 50 ms,
  // 5 seconds, to exit before it is killed; the last waitpid reaps it.
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ <= 0) return;
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

// Every request to the fake's own control paths passes through here. A transport error or any
// status but 200 throws, so callers can parse the body without checking.
std::string CloudFake::control(const std::string& method, const std::string& path, const std::string& body) {
  CloudConfig config;
  config.request_timeout_ms = 30000;
  // A single attempt, so that a failed request shows up at once and is not sent twice.
  config.max_attempts = 1;
  HttpRequest request;
  request.method = method;
  request.url = functions_url_ + path;
  request.body = body;
  if (!body.empty()) request.set_header("Content-Type", "application/json");
  auto response = perform_http(config, request);
  if (!response) throw std::runtime_error(fmt::format("Cloud fake {} {}: {}", method, path, response.message()));
  if (response.value().status != 200)
    throw std::runtime_error(fmt::format("Cloud fake {} {}: HTTP {} {}", method, path, response.value().status,
                                         response.value().body));
  return response.value().body;
}

DeploymentSettings CloudFake::make_deployment(const CloudSeed& seed) {
  static std::mutex mutex;
  int n;
  {
    std::lock_guard lock(mutex);
    // The number makes names unique within the process and the pid across processes: the second
    // deployment of process 4711 gets the tag "4711-2".
    n = ++deployments_;
  }
  std::string tag = fmt::format("{}-{}", getpid(), n);
  DeploymentSettings d;
  d.archive_list_bucket = "skyvane-archive-" + tag;
  d.log_bucket = "skyvane-logs-" + tag;
  d.switch_text = kTestSwitchText;
  d.open_data_archive_table = "OpenDataArchive-" + tag;
  d.collections_table = "LocalCollectionsDebug-" + tag;
  d.key_table = "LocalCollections-" + tag;
  d.progress_table = "EngineProgress-" + tag;
  d.download_slots_table = "MaxConcurrentDAVDownloads-" + tag;
  d.throttle_function = "throttle_dav_download_func-" + tag;
  d.archive_host_suffix = ".data.archive.lan";
  d.chat_invite_link = "https://chat.invalid/invite";
  d.archive_search_link = "https://archive.invalid/search";
  d.endpoints = {{"s3", moto_url_}, {"dynamodb", moto_url_}, {"cognito-identity", moto_url_},
                 {"lambda", functions_url_}};

  nlohmann::json spec;
  spec["identity_pool"] = seed.identity_pool ? "skyvane-" + tag : "";
  spec["buckets"] = {d.archive_list_bucket, d.log_bucket};
  spec["tables"] = {
      {{"name", d.open_data_archive_table}, {"hash", "download_link"}},
      {{"name", d.collections_table}, {"hash", "collection_id"}},
      {{"name", d.key_table}, {"hash", "uuid"}, {"range", "collection_id"}},
      {{"name", d.progress_table}, {"hash", "uuid"}},
      {{"name", d.download_slots_table}, {"hash", "id"}},
  };
  // Must come before the uploads below, which need the bucket to exist. The account and pool ids
  // are known only from the reply.
  auto reply = nlohmann::json::parse(control("POST", "/_fake/seed", spec.dump()));
  d.account_id = reply.at("account_id").get<std::string>();
  d.identity_pool_id = reply.at("identity_pool_id").get<std::string>();
  if (!seed.identity_pool) d.identity_pool_id = "us-east-1:00000000-0000-4000-8000-000000000000";

  S3Client storage = s3(d);
  auto put = [&](const std::string& key, const std::string& body, std::map<std::string, std::string> metadata) {
    auto outcome = storage.put_object({d.archive_list_bucket, key, body, "binary/octet-stream", std::move(metadata)});
    if (!outcome) throw std::runtime_error(fmt::format("Seeding {} failed: {}", key, outcome.message()));
  };
  if (seed.archive_list) {
    // "default" is a marker and not a body, so a test cannot store that very word as the list. The
    // MD5 is taken from the text actually stored.
    std::string body = *seed.archive_list == "default" ? empty_archive_list() : *seed.archive_list;
    put(kArchiveListKey, body, {{"md5", md5_hex(body)}});
  }
  if (seed.switch_body) put(d.switch_object_key, *seed.switch_body, {});
  // Checked last because the ids are filled in only after seeding.
  if (auto problem = check_deployment_settings(d); !problem.empty())
    throw std::runtime_error("DEVELOPER ERROR: test deployment is invalid: " + problem);
  return d;
}

CloudConfig CloudFake::cloud_config(const DeploymentSettings& deployment) const {
  CloudConfig config = make_cloud_config(deployment);
  // Retries start from 5 ms, so tests that provoke failures do not sit through real back-off
  // times.
  config.retry_base_delay_ms = 5;
  return config;
}

std::shared_ptr<CredentialsProvider> CloudFake::credentials() const {
  return std::make_shared<StaticCredentialsProvider>(AwsCredentials{kTestAccessKey, kTestSecretKey, ""});
}

S3Client CloudFake::s3(const DeploymentSettings& deployment) const {
  return S3Client(cloud_config(deployment), credentials());
}

DynamoDbClient CloudFake::dynamodb(const DeploymentSettings& deployment) const {
  return DynamoDbClient(cloud_config(deployment), credentials());
}

void CloudFake::set_function_reply(const std::string& function, const std::string& body, long status,
                                   const std::string& function_error) {
  nlohmann::json reply{{"status", status}, {"body", body}, {"function_error", function_error}};
  control("POST", "/_fake/reply/" + uri_encode(function, false), reply.dump());
}

// Returns the calls in the order the fake lists them; a call without a payload or headers entry
// throws.
std::vector<FunctionCall> CloudFake::function_calls(const std::string& function) {
  auto json = nlohmann::json::parse(control("GET", "/_fake/calls/" + uri_encode(function, false), ""));
  std::vector<FunctionCall> calls;
  for (const auto& call : json) {
    FunctionCall c;
    c.payload = call.at("payload").get<std::string>();
    for (const auto& [name, value] : call.at("headers").items()) c.headers[name] = value.get<std::string>();
    calls.push_back(std::move(c));
  }
  return calls;
}

void CloudFake::clear_function_calls(const std::string& function) {
  control("DELETE", "/_fake/calls/" + uri_encode(function, false), "");
}

std::vector<std::string> CloudFake::object_keys(const std::string& bucket) {
  return nlohmann::json::parse(control("GET", "/_fake/objects/" + uri_encode(bucket, false), ""))
      .get<std::vector<std::string>>();
}

// The key table is keyed by uuid and collection_id, so each item must carry both. Putting an item
// replaces one with the same key, so mirroring twice is harmless; items deleted from the
// collection table stay in the key table.
void CloudFake::mirror_collection_records(const DeploymentSettings& deployment) {
  DynamoDbClient db = dynamodb(deployment);
  auto items = db.scan_all({.table = deployment.collections_table});
  if (!items) throw std::runtime_error(fmt::format("Scan of {} failed: {}", deployment.collections_table, items.message()));
  for (const auto& item : items.value()) {
    auto put = db.put_item({.table = deployment.key_table, .item = item});
    if (!put) throw std::runtime_error(fmt::format("Mirroring into {} failed: {}", deployment.key_table, put.message()));
  }
}

void write_deployment_file(const DeploymentSettings& deployment, const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << deployment_settings_to_yaml(deployment);
  // The flush brings out write errors here, where they can be reported; the stream's destructor
  // would swallow them. A failed open is caught by the same test.
  if (!out.flush()) throw std::runtime_error("Cannot write " + path.string());
}

std::string empty_archive_list() {
  // root offset 8; vtable (4 bytes: its size 4, table size 4) at 4; table at 8 pointing back 4 bytes.
  const unsigned char bytes[] = {8, 0, 0, 0, 4, 0, 4, 0, 4, 0, 0, 0};
  // The size is passed explicitly because the buffer is full of zero bytes: read as a C string it
  // would end after the first of its 12 bytes.
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}
