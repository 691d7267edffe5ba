#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for client tests: answers each request
// with the next scripted reply (then the default one), can hold replies until
// released or never answer at all, and records what it received.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class ScriptedHttpServer {
 public:
  struct Reply {
    long status = 200;
    std::string body{};
    std::vector<std::pair<std::string, std::string>> headers{};
    bool hold = false;          // wait for release() before answering
    bool never_answer = false;  // keep the connection open and silent until the server stops
    // Hostile replies: after `body`, `stream_bytes` more bytes of 'a' in pieces
    // of `piece_bytes`, `pause_ms` apart, until the client goes away; announced
    // as `announced_length` (when set) or else in chunked encoding.
    uint64_t stream_bytes = 0;
    size_t piece_bytes = 1 << 16;
    long pause_ms = 0;
    std::optional<uint64_t> announced_length{};
  };
  struct Request {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  };

  ScriptedHttpServer();  // throws std::runtime_error when it cannot listen
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  std::string url() const;  // "http://127.0.0.1:{port}"
  void push(Reply reply);
  void set_default(Reply reply);  // 404 with an empty body until set
  void release();                 // lets held replies go, now and later
  std::vector<Request> requests() const;
  // Blocks until `count` requests have arrived (for tests that must act while one is held).
  void wait_for_requests(size_t count) const;
  // Body bytes handed to the network so far, over every reply.
  uint64_t body_bytes_sent() const;

 private:
  void accept_loop();
  void serve(int fd);
  void stream(int fd, const Reply& reply);

  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Reply> script_;
  Reply default_{404, "", {}, false, false};
  std::vector<Request> received_;
  bool released_ = false;
  bool stopping_ = false;
  uint64_t body_bytes_sent_ = 0;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A loopback port that refuses every connection: bound, never listening, and
// held while the object lives, so no other server can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::string url() const;  // "http://127.0.0.1:{port}"

 private:
  int fd_ = -1;
  int port_ = 0;
};
