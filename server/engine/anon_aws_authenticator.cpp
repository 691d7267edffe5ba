/*
 * Logs in to the cloud anonymously and hands out service clients once that has worked. The
 * constructor starts a thread that builds the configuration and identity client; login joins it
 * and starts another that fetches the first credentials and creates the clients. The client
 * getters check login_state under state_mutex and return null unless it is LOGGED_IN. sdk_ready is
 * 1 while a login worker runs and 2 once a worker has finished.
 */
#include "server/engine/anon_aws_authenticator.h"

#include "common/config.h"
#include "common/loggers.h"
#include "common/safe_name.h"
#include "common/share_path.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

constexpr int64_t kLoginTimeLimitMs = 30000;

struct AliveCount {
  std::mutex mutex;
  std::condition_variable changed;
  int64_t alive = 0;
};

// Never destroyed: the last authenticator may end on a detached upload thread.
AliveCount& alive_count() {
  static auto* count = new AliveCount;
  return *count;
}

void count_alive(int64_t change) {
  auto& count = alive_count();
  {
    std::lock_guard lock(count.mutex);
    count.alive += change;
  }
  count.changed.notify_all();
}

// Runs as a constructor argument, before the logger member is set, so it gets a logger by name
// itself. Failed or absent settings both return nothing, and login_worker later refuses the login.
std::optional<DeploymentSettings> load_default_deployment(const std::string& name) {
  std::filesystem::path share = Config::share_path();
  if (share.empty()) share = default_share_path();
  DeploymentLoad load = load_deployment_settings(share);
  if (load.settings) return load.settings;
  auto logger = get_child_logger("AnonAwsAuth", name);
  if (!load.error.empty()) logger->error("No cloud deployment configured: {}", load.error);
  else logger->info("No cloud deployment configured: {} does not exist", load.path.string());
  return std::nullopt;
}

}  // namespace

AnonAwsAuthenticator::AnonAwsAuthenticator(const std::string& name)
    : AnonAwsAuthenticator(name, load_default_deployment(name)) {}

AnonAwsAuthenticator::AnonAwsAuthenticator(const std::string& name, std::optional<DeploymentSettings> deployment)
    : BaseAuthenticator(name), deployment_(std::move(deployment)) {
  logger = get_child_logger("AnonAwsAuth", name);
  worker_thread = std::make_shared<std::thread>(&AnonAwsAuthenticator::init_sdk, this);
}

void AnonAwsAuthenticator::init_sdk() {
  logger->debug("Init AWS API");
  // An exception leaving a thread function would end the process through std::terminate, so a
  // failure stays here and shows later as a null identity_client.
  try {
    sdk.emplace();
    client_config = std::make_shared<CloudConfig>(deployment_ ? make_cloud_config(*deployment_) : CloudConfig{});
    client_config->logger = logger;
    client_config->stop = stop_requests;
    logger->debug("Allocate cognito identity client");
    identity_client = std::make_shared<CognitoIdentityClient>(*client_config);
    logger->debug("Allocated cognito identity client");
  } catch (const std::exception& e) {
    // Leaves no identity client: every login then fails with this reason logged.
    logger->error("Cloud client initialisation failed: {}", e.what());
  }
  sdk_ready = 2;
}

// Returns once the worker is started, so the outcome shows later in get_state. A call in
// LOGGING_IN or LOGGED_IN only warns; credentials of another type throw std::bad_cast.
void AnonAwsAuthenticator::login(const BaseCredentials& credentials, const YAML::Node& config) {
  // Checked before anything changes: a refused call must not leave the state
  // at LOGGING_IN and the ready flag busy, which would block every later login.
  const auto& anon = dynamic_cast<const AnonAwsCredentials&>(credentials);
  {
    std::lock_guard lock(state_mutex);
    switch (login_state) {
      case LOGGING_IN:
        logger->warn("Already trying to login!");
        return;
      case LOGGED_IN:
        logger->warn("Already logged in!");
        return;
      case LOGIN_FAILED:
        logger->info("Retry login");
        break;
      case LOGGED_OUT:
        logger->info("Login from logged out state");
        break;
    }
    // Set under the same lock as the test above, so of two simultaneous calls one starts a worker
    // and the other returns with a warning.
    login_state = LOGGING_IN;
  }
  std::lock_guard sdk_lock(sdk_mutex);
  while (sdk_ready == 1) std::this_thread::sleep_for(std::chrono::microseconds(1));
  sdk_ready = 1;
  if (worker_thread) {
    // Destroying a std::thread that is still joinable ends the process. The join also makes the
    // previous worker's writes, such as identity_client, visible to the next one.
    if (worker_thread->joinable()) worker_thread->join();
    worker_thread.reset();
  }
  if (&anon != &creds) creds.username = anon.get_username();
  worker_thread = std::make_shared<std::thread>(&AnonAwsAuthenticator::login_worker, this, YAML::Clone(config));
}

// Drops the clients before LOGIN_FAILED lets a retry in. lambda_client needs no reset: it is
// created only in LOGGED_IN, and no login attempt starts from that state.
void AnonAwsAuthenticator::fail_login() {
  cred_provider.reset();
  s3_client.reset();
  dynamodb_client.reset();
  std::lock_guard lock(state_mutex);
  login_state = LOGIN_FAILED;
}

void AnonAwsAuthenticator::login_worker(YAML::Node /*config*/) {
  logger->debug("Running login worker...");
  logger->debug("Using creds  {}", creds.get_username());
  if (!deployment_) {
    logger->error("Login failed: no cloud deployment is configured (see {} in the share directory)",
                  kDeploymentFileName);
    fail_login();
  } else if (!identity_client) {
    logger->error("Login failed: the cloud clients could not be initialised");
    fail_login();
  } else {
    logger->debug("Allocate credential provider");
    logger->debug("create cred_provider");
    cred_provider = std::make_shared<CognitoCachingCredentialsProvider>(
        deployment_->account_id, deployment_->identity_pool_id, identity_client);
    logger->debug("create s3 client");
    auto start = std::chrono::steady_clock::now();
    s3_client = std::make_shared<S3Client>(*client_config, cred_provider);
    // Fetching the identity and its first credentials here makes a login
    // that cannot reach the cloud fail now, not at the first request.
    // The time limit is a deadline: a reply still arriving just past it ends
    // the login with the time-out below.
    auto first = cred_provider->get_credentials_by(start + std::chrono::milliseconds(kLoginTimeLimitMs + 1));
    // The cast drops fractions: 30000.9 ms counts as 30000 and passes, while 30001 ms is a
    // time-out. With the deadline at limit + 1 ms, a wait that runs its full length lands in the
    // time-out branch.
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (stop_requests->load()) {
      // Its authenticator is going away: nothing to report.
      logger->info("Login stopped");
      fail_login();
    } else if (elapsed > kLoginTimeLimitMs) {
      logger->error("Timeout connecting to S3!");
      fail_login();
    } else if (!first) {
      logger->error("Login failed: {} ({}, HTTP {})", printable_text(first.message()), printable_text(first.error_type()),
                    first.http_status());
      fail_login();
    } else {
      logger->debug("Allocated S3 client");
      logger->debug("Allocate DynamoDB client");
      dynamodb_client = std::make_shared<DynamoDbClient>(*client_config, cred_provider);
      logger->debug("get username");
      std::string name_of_login = creds.get_username();
      logger->debug("set login_state");
      // The clients were assigned without this lock. Setting LOGGED_IN under it publishes them, as
      // the getters read them only after seeing that state under the same mutex.
      std::lock_guard lock(state_mutex);
      username = std::move(name_of_login);
      login_state = LOGGED_IN;
      logger->debug("login complete!");
    }
  }
  sdk_ready = 2;
}

// Only logs: the state does not change, so a LOGGED_IN authenticator keeps handing out clients.
void AnonAwsAuthenticator::logout() {
  std::lock_guard lock(state_mutex);
  if (login_state != LOGGED_OUT) logger->info("Can't log out of anonymous credentials!");
  else logger->warn("Already logged out!");
}

int32_t AnonAwsAuthenticator::get_state() {
  std::lock_guard lock(state_mutex);
  return login_state;
}

std::shared_ptr<S3Client> AnonAwsAuthenticator::get_s3_client() {
  std::lock_guard lock(state_mutex);
  if (login_state == LOGGED_IN) return s3_client;
  logger->warn("Not logged in!");
  return nullptr;
}

std::shared_ptr<DynamoDbClient> AnonAwsAuthenticator::get_dynamodb_client() {
  std::lock_guard lock(state_mutex);
  if (login_state == LOGGED_IN) return dynamodb_client;
  logger->warn("Not logged in!");
  return nullptr;
}

std::shared_ptr<LambdaClient> AnonAwsAuthenticator::get_lambda_client() {
  std::lock_guard lock(state_mutex);
  if (login_state != LOGGED_IN) {
    logger->warn("Not logged in!");
    return nullptr;
  }
  // Made on first use under the lock, so concurrent callers share one client.
  if (!lambda_client) lambda_client = std::make_shared<LambdaClient>(*client_config, cred_provider);
  return lambda_client;
}

std::string AnonAwsAuthenticator::get_username() {
  std::lock_guard lock(state_mutex);
  return username;
}

AnonAwsAuthenticator::~AnonAwsAuthenticator() {
  logger->debug("AnonAwsAuthenticator destructor");
  // Set before the join, so that a login worker still waiting for credentials ends in its stopped
  // branch. The members are released after the join because the worker uses them.
  stop_requests->store(true);
  if (worker_thread && worker_thread->joinable()) worker_thread->join();
  logger->debug("AnonAwsAuthenticator destructor complete");
  login_state = LOGGED_OUT;
  s3_client.reset();
  dynamodb_client.reset();
  lambda_client.reset();
  cred_provider.reset();
  identity_client.reset();
  client_config.reset();
  sdk.reset();
}

AnonAwsAuthenticator::AliveToken::AliveToken() { count_alive(1); }
AnonAwsAuthenticator::AliveToken::~AliveToken() { count_alive(-1); }

bool AnonAwsAuthenticator::wait_until_none_alive(std::chrono::milliseconds limit) {
  auto& count = alive_count();
  std::unique_lock lock(count.mutex);
  // True at once when the count is already zero, false when the limit passes first; count_alive
  // wakes this wait on every change.
  return count.changed.wait_for(lock, limit, [&] { return count.alive == 0; });
}
