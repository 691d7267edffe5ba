#pragma once
// A real nginx on 127.0.0.1 for download tests: HTTPS only (HTTP/1.1 and
// HTTP/2 by ALPN) with a certificate from a throw-away CA made by openssl in
// the server's own directory (valid for 127.0.0.1, localhost and
// *.archiv.localhost), byte ranges, a 404 path, a slow path and an
// access log that records each request's Range header. Started by the
// constructor as the current user, stopped by the destructor.
//
// URL paths:
//   /files/NAME           NAME under root()
//   /slow/NAME            the same file sent at slow_rate() bytes per second
//   /norange/NAME         the same file, Range headers ignored (always 200)
//   /unsized/NAME         the same file without a Content-Length
//   /missing/...          always 404
//   /redirect-http/NAME   302 to the plain-http form of /files/NAME

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

class NginxServer {
 public:
  struct Request {
    std::string method;
    std::string uri;      // path and query as sent
    std::string range;    // the Range header's value, "" when absent
    int status = 0;
    std::string protocol; // "HTTP/1.1", "HTTP/2.0"
    uint64_t body_bytes = 0;
  };

  // Everything (CA, keys, configuration, served files, logs) lives in `dir`,
  // which must exist and outlive the server.
  explicit NginxServer(const std::filesystem::path& dir, uint64_t slow_rate = 64 * 1024);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  uint16_t port() const { return port_; }
  uint64_t slow_rate() const { return slow_rate_; }
  // "https://127.0.0.1:{port}" followed by `path` (which starts with '/').
  std::string url(const std::string& path) const;
  // The same with a host name: libcurl resolves every name under "localhost"
  // to the loopback itself, and the certificate also names *.archiv.localhost.
  std::string url_on(const std::string& host, const std::string& path) const;
  // PEM of the throw-away CA; the only way a client can trust the server.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // Directory served under /files/ and /slow/.
  const std::filesystem::path& root() const { return root_; }

  // Writes `bytes` to root()/name (parents created) and returns the path.
  std::filesystem::path put_file(const std::string& name, const std::string& bytes) const;

  // Requests logged so far, oldest first. nginx writes a line when a request
  // ends, which can be just after the client saw its last byte: with a
  // count, waits up to `patience` for at least that many lines.
  std::vector<Request> requests(size_t at_least = 0,
                                std::chrono::milliseconds patience = std::chrono::seconds(10)) const;
  // Forgets the requests logged so far.
  void clear_requests() const;

 private:
  void make_certificates() const;
  void write_config() const;
  bool try_start(std::string& failure);
  void stop();

  std::filesystem::path dir_;
  std::filesystem::path root_;
  std::filesystem::path ca_file_;
  std::filesystem::path access_log_;
  std::filesystem::path error_log_;
  uint64_t slow_rate_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};
