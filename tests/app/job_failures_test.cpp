// Jobs that fail in different steps, logged in against moto with files served
// by nginx: the status panel shows the failure's own message under the
// general text and marks the failing step's line, and only that one.
#include "app/job_panel_view.h"

#include "common/config.h"
#include "common/config_struct.h"
#include "common/config_test_env.h"
#include "common/hash.h"
#include "gui_actions.h"
#include "records/data_files.h"
#include "server/engine/anon_aws_authenticator.h"
#include "server/engine/download_link.h"
#include "server/engine/engine.h"
#include "support/archive_record.h"
#include "support/cloud_fake.h"
#include "support/guppi_writer.h"
#include "support/nginx_server.h"
#include "support/test_support.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kSkull = "\uF714";

// What a case changes before its job starts.
struct JobSurroundings {
  DeploymentSettings& deployment;
  ODAFileSet& files;
  NginxServer& nginx;
  ConfigStruct& config;
  const LocalBackendConfig& backend;
};

struct Case {
  const char* name;
  std::function<void(JobSurroundings&)> arrange;
  const char* failing_line;   // the one line that carries the failure's icon
  const char* message_part;   // found in the Markdown lines after "Job failed!"
  const char* prep;           // the Prep line's text: the header PREP got to, of two
};

TEST(JobFailures, ThePanelShowsTheCauseAndMarksOnlyTheFailingStep) {
  ensure_loggers();
  Config::reset();
  Config::create_instance();
  forget_markdown_fonts();
  auto config = Config::config_struct();
  config->server.engine.min_disk_space_GB = 0.0f;
  TempDir dir;
  fs::create_directories(dir / "nginx");
  NginxServer nginx(dir / "nginx");
  const GuppiFileParams guppi = stage1_params(40);
  const auto raw = write_guppi_files(dir / "raw", "blc00_guppi_fail", guppi);

  const Case cases[] = {
      {"the key of a collection in progress cannot be read", [](JobSurroundings& s) {
         // Work in progress, and a key table that the database does not have.
         JobParams params;
         params.files = s.files;
         params.desired_bin_size = 25000.0f;
         params.prepare();
         write_bytes(uuid_file_path(s.backend.prep_path().string(), params.collection_id),
                     "00000000-0000-4000-8000-000000000000");
         s.deployment.key_table = "absent-key-table";
       },
       " \uF714 Prep:", "DynamoDB", "file 0 of 2"},
      {"the server does not have the file", [](JobSurroundings& s) {
         auto first = *s.files.begin();
         first->downlink_link = s.nginx.url("/files/absent.raw");
       },
       " \uF714 Download:", "404", ""},
      {"a raw file's header is damaged", [](JobSurroundings& s) {
         // Served with the size and MD5 of its damaged bytes: the download passes, PREP reads it.
         auto first = *s.files.begin();
         std::string bytes = std::string(80 * 4, 'X');
         s.nginx.put_file("damaged.raw", bytes);
         first->downlink_link = s.nginx.url("/files/damaged.raw");
         first->size_bytes = bytes.size();
         first->md5_sum = md5_hex(bytes);
       },
       " \uF714 Prep:", "Failed to read block", "file 1 of 2"},
      {"stage one has no memory to work in", [](JobSurroundings& s) {
         s.config.server.engine.memory_limit_method = 3;  // GB to leave free
         s.config.server.engine.memory_limit = 1e9f;
       },
       " \uF714 Stage 1:", "Not enough memory available", "file 2 of 2"},
  };

  auto& cloud = CloudFake::instance();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config->server.engine.memory_limit_method = 0;
    config->server.engine.memory_limit = 80.0f;
    LocalBackendConfig backend("fail", (dir / ("data" + std::to_string(n++))).string(), true);
    backend.create_directories();
    config->server.local_backends = {backend};
    config->server.current_local_backend = 0;

    ODAFileSet files;
    double start = 0.0;
    for (const fs::path& path : raw) {
      nginx.put_file(path.filename().string(), read_file(path));
      files.insert(archive_record_of(path, guppi, nginx.url("/files/" + path.filename().string()), start));
      start += 1.0;
    }
    DeploymentSettings deployment = cloud.make_deployment();
    deployment.ca_file = nginx.ca_file().string();
    cloud.set_function_reply(deployment.throttle_function, R"({"status": "success", "message": "go"})");
    JobSurroundings setup{deployment, files, nginx, *config, backend};
    c.arrange(setup);
    write_deployment_file(deployment, dir / "deployment.yml");
    ScopedEnv env("SKYVANE_DEPLOYMENT", (dir / "deployment.yml").string());

    auto auth = std::make_shared<AnonAwsAuthenticator>("fail", deployment);
    auth->login(AnonAwsCredentials(), YAML::Node());
    while (auth->get_state() == LOGGING_IN) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(auth->get_state(), LOGGED_IN);

    Engine engine(auth);
    JobParams params;
    params.desired_bin_size = 25000.0f;  // nfft 64 on these files
    ASSERT_TRUE(engine.start(files, params));
    // Bounded only so that a hung job fails instead of holding the suite.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (engine.is_running() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(engine.progress.state.load(), JobState::FAILED);

    JobStatusTexts texts;
    const auto lines = job_status_lines(engine.progress, backend.data_directory, texts, '|');
    std::vector<std::string> marked;
    for (const auto& line : lines)
      if (line.style == JobStatusLine::Style::Coloured && line.text.find(kSkull) != std::string::npos)
        marked.push_back(line.text);
    // The Prep line counts the headers PREP got to: none when the job failed before them.
    std::string prep = "no Prep line";
    for (const auto& line : lines)
      if (const auto at = line.text.find(" Prep: "); at != std::string::npos) prep = line.text.substr(at + 7);
    EXPECT_EQ(prep, c.prep);
    ASSERT_EQ(marked.size(), 1u) << (marked.empty() ? "none marked" : marked[0] + " and more");
    EXPECT_EQ(marked[0].rfind(c.failing_line, 0), 0u) << marked[0];

    // "Job failed!", the general text, then the failure in its own words.
    size_t failed = 0;
    while (failed < lines.size() && lines[failed].text != "Job failed!") ++failed;
    ASSERT_LT(failed + 1, lines.size());
    std::string own_words;
    for (size_t i = failed + 1; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].style, JobStatusLine::Style::Markdown);
      own_words += lines[i].text + "\n";
    }
    EXPECT_NE(own_words.find(c.message_part), std::string::npos) << own_words;
    const std::string cause = engine.progress.error_cause_copy();
    if (!cause.empty()) {
      EXPECT_EQ(lines.back().text, markdown_escape(cause));
    }
    if (engine.job_thread && engine.job_thread->joinable()) engine.job_thread->join();
  }
  Config::reset();
}

}  // namespace
