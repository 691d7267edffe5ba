/*
 * Runs a real nginx child process that serves files from a test's directory over HTTPS. The
 * constructor prepares directories and certificates, then repeats a cycle of picking a port,
 * writing the configuration and spawning nginx until one start succeeds. From then on the child's
 * pid is the handle by which the destructor ends it. Nothing is exchanged with nginx in memory:
 * its pid file signals readiness, its error log supplies the failure text, and its access log is
 * parsed back into request records.
 */
#include "support/nginx_server.h"

#include "support/test_support.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

// A file that cannot be opened reads as an empty string, not an error. The polling loops count on
// this while nginx has not yet created its pid file.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // The explicit flush pushes buffered bytes out while the stream can still be checked; a failure
  // in the stream's destructor would pass silently.
  if (!out.flush()) throw std::runtime_error("Unable to write " + path.string());
}

// A port the kernel just handed out; nginx binds it a moment later, so a
// start that loses the race retries with another.
uint16_t free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice back into addr, in network
  // byte order.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("Unable to pick a loopback port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

// nginx's default escaping writes bytes outside printable ASCII, '"' and '\'
// as \xHH.
std::string unescape_log_field(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Decodes only when both hex digits are present. In a\x22b the backslash is at index 1 and 1 +
    // 3 < 6, so a double quote is stored; i moves to 4 and the loop's increment lands on b.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] == 'x') {
      out.push_back(static_cast<char>(std::stoi(field.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    // With no further tab, tab is npos and the count is huge, which substr clamps to the rest of
    // the line. Empty fields are kept, so columns hold their positions: an empty line gives one
    // empty field.
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

} // namespace

// The path is made absolute because it is written into nginx.conf and used after a cd in the
// openssl commands. dir_ is declared first in the class, so the paths built from it here see its
// final value.
NginxServer::NginxServer(const std::filesystem::path& dir, uint64_t slow_rate)
    : dir_(std::filesystem::absolute(dir)),
      root_(dir_ / "www"),
      ca_file_(dir_ / "ca.pem"),
      access_log_(dir_ / "access.log"),
      error_log_(dir_ / "error.log"),
      slow_rate_(slow_rate) {
  std::filesystem::create_directories(root_);
  // nginx creates the last level of its temp paths itself, but not their parent.
  std::filesystem::create_directories(dir_ / "tmp");
  make_certificates();
  std::string failure;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_loopback_port();
    write_config();
    // Any failed start uses up an attempt, not just a lost port race. try_start reaps its child
    // before returning false, so throwing below leaves no process behind even though the
    // destructor will not run.
    if (try_start(failure)) return;
  }
  throw std::runtime_error("nginx did not start: " + failure);
}

NginxServer::~NginxServer() { stop(); }

std::string NginxServer::url(const std::string& path) const {
  return fmt::format("https://127.0.0.1:{}{}", port_, path);
}

std::string NginxServer::url_on(const std::string& host, const std::string& path) const {
  return fmt::format("https://{}:{}{}", host, port_, path);
}

std::filesystem::path NginxServer::put_file(const std::string& name, const std::string& bytes) const {
  auto path = root_ / name;
  std::filesystem::create_directories(path.parent_path());
  write_text(path, bytes);
  return path;
}

void NginxServer::make_certificates() const {
  const auto d = dir_.string();
  write_text(dir_ / "server.ext",
             "basicConstraints=critical,CA:FALSE\n"
             "keyUsage=critical,digitalSignature\n"
             "extendedKeyUsage=serverAuth\n"
             "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:*.archiv.localhost\n");
  // The CA must exist before the second command, which signs the server's request with it. -nodes
  // leaves the keys unencrypted, so nginx can load its key without a passphrase prompt.
  run_command(fmt::format(
      "cd '{}' && openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
      " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Skyvane throw-away test CA'"
      " -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign' 2>&1",
      d));
  run_command(fmt::format(
      "cd '{}' && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
      " -keyout server.key -out server.csr -subj '/CN=127.0.0.1' 2>&1 &&"
      " openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 2 -days 2"
      " -extfile server.ext -out server.pem 2>&1",
      d));
}

void NginxServer::write_config() const {
  const auto d = dir_.string();
  // As root nginx would hand its workers to "nobody", who cannot read the
  // test's directory; keep them on the current user.
  std::string user_line;
  if (geteuid() == 0) {
    const passwd* pw = getpwuid(geteuid());
    const group* gr = getgrgid(getegid());
    if (pw && gr) user_line = fmt::format("user {} {};\n", pw->pw_name, gr->gr_name);
  }
  // Doubled braces come out as single ones. "daemon off" keeps the spawned process as the master,
  // so its pid matches the pid file and can be waited for. The log format's six tab-separated
  // fields must stay in step with requests(). Under /unsized/ the sub_filter drops Content-Length,
  // since a filtered body might change size.
  const std::string config = fmt::format(
      R"(daemon off;
master_process on;
worker_processes 1;
{user}pid "{d}/nginx.pid";
error_log "{d}/error.log" warn;
events {{ worker_connections 256; }}
http {{
  client_body_temp_path "{d}/tmp/body";
  proxy_temp_path "{d}/tmp/proxy";
  fastcgi_temp_path "{d}/tmp/fastcgi";
  uwsgi_temp_path "{d}/tmp/uwsgi";
  scgi_temp_path "{d}/tmp/scgi";
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  log_format ranges "$request_method\t$request_uri\t$http_range\t$status\t$server_protocol\t$body_bytes_sent";
  access_log "{d}/access.log" ranges;
  server {{
    listen 127.0.0.1:{port} ssl http2;
    server_name localhost;
    ssl_certificate "{d}/server.pem";
    ssl_certificate_key "{d}/server.key";
    ssl_protocols TLSv1.2 TLSv1.3;
    max_ranges 1;
    location /files/ {{ alias "{d}/www/"; }}
    location /slow/ {{ alias "{d}/www/"; limit_rate {rate}; }}
    location /norange/ {{ alias "{d}/www/"; max_ranges 0; }}
    location /unsized/ {{ alias "{d}/www/"; sub_filter_types *; sub_filter_once on; sub_filter "skyvane-unmatched-marker" ""; }}
    location /missing/ {{ return 404; }}
    location /redirect-http/ {{
      rewrite ^/redirect-http/(.*)$ http://127.0.0.1:{port}/files/$1 redirect;
    }}
  }}
}}
)",
      fmt::arg("user", user_line), fmt::arg("d", d), fmt::arg("port", port_), fmt::arg("rate", slow_rate_));
  write_text(dir_ / "nginx.conf", config);
}

bool NginxServer::try_start(std::string& failure) {
  std::filesystem::remove(dir_ / "nginx.pid");
  const std::string conf = (dir_ / "nginx.conf").string();
  const std::string prefix = dir_.string() + "/";
  const std::string err = error_log_.string();
  // -e sends messages to the error log even before the configuration has been parsed. argv below
  // points into these strings, so args must stay unchanged until the spawn.
  std::vector<std::string> args = {"nginx", "-p", prefix, "-c", conf, "-e", err};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Output and errors are appended to the same log that failure is read from, so early startup
  // messages reach the exception text.
  posix_spawn_file_actions_addopen(&actions, 1, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "nginx", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself and does not set errno.
  if (rc != 0) {
    failure = fmt::format("posix_spawnp nginx: {}", strerror(rc));
    return false;
  }

  // nginx writes its pid file only after it has bound the port.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // The child has already exited, for example because the port was taken; this call also reaps
    // it.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      failure = read_text(error_log_);
      return false;
    }
    std::string pid_text = read_text(dir_ / "nginx.pid");
    // Comparing with the child's pid also covers a half-written file: 12 read from 12345 does not
    // match, and polling goes on.
    if (!pid_text.empty() && std::stol(pid_text) == pid) {
      pid_ = pid;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  failure = "no pid file after 20 s: " + read_text(error_log_);
  return false;
}

void NginxServer::stop() {
  // pid_ is set only after a successful start and reset below, so a repeated call does nothing.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

// Rereads the whole log on each pass. With at_least 0 the first pass returns at once; when
// patience runs out, the shorter list is returned without an error.
std::vector<NginxServer::Request> NginxServer::requests(size_t at_least,
                                                        std::chrono::milliseconds patience) const {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    std::vector<Request> out;
    std::istringstream lines(read_text(access_log_));
    std::string line;
    while (std::getline(lines, line)) {
      auto f = split_tabs(line);
      if (f.size() != 6) continue;
      Request r;
      r.method = f[0];
      r.uri = unescape_log_field(f[1]);
      // nginx logs a missing header as "-".
      r.range = f[2] == "-" ? "" : unescape_log_field(f[2]);
      r.status = std::stoi(f[3]);
      r.protocol = f[4];
      r.body_bytes = std::stoull(f[5]);
      out.push_back(std::move(r));
    }
    if (out.size() >= at_least || std::chrono::steady_clock::now() >= deadline) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void NginxServer::clear_requests() const {
  // nginx appends through its own descriptor, so truncating in place keeps it
  // writing at the new end.
  std::filesystem::resize_file(access_log_, 0);
}
