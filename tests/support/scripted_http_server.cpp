#include "support/scripted_http_server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <arpa/inet.h>
#include <cctype>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Returns false when the peer closes or recv fails before the whole head and the announced body
// have arrived; serve() then closes the connection without recording anything.
bool read_request(int fd, ScriptedHttpServer::Request& request) {
  std::string data;
  char buffer[4096];
  size_t header_end = std::string::npos;
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    data.append(buffer, static_cast<size_t>(n));
  }
  std::string head = data.substr(0, header_end);
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from index
  // 4, "/a".
  auto sp1 = first.find(' '), sp2 = first.rfind(' ');
  request.method = first.substr(0, sp1);
  request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t length = 0;
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (name == "content-length") length = std::stoul(value);
      request.headers.emplace_back(name, value);
    }
    pos = next + 2;
  }
  // The recv that completed the head may also have brought body bytes; they are kept here and the
  // loop reads only the rest.
  request.body = data.substr(header_end + 4);
  while (request.body.size() < length) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    request.body.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// False once the peer has gone.
bool write_all(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string chunk(const std::string& piece) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  return size + piece + "\r\n";
}

}  // namespace

ScriptedHttpServer::ScriptedHttpServer() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port in the address is still 0, so the kernel picks a free one and getsockname reads it
  // back.
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(listen_fd_);
    throw std::runtime_error("Cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  // Started last, so a constructor that throws leaves no running thread behind.
  acceptor_ = std::thread(&ScriptedHttpServer::accept_loop, this);
}

ScriptedHttpServer::~ScriptedHttpServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  acceptor_.join();
  for (auto& t : threads_) t.join();
  close(listen_fd_);
}

std::string ScriptedHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ScriptedHttpServer::push(Reply reply) {
  std::lock_guard lock(mutex_);
  script_.push_back(std::move(reply));
}

void ScriptedHttpServer::set_default(Reply reply) {
  std::lock_guard lock(mutex_);
  default_ = std::move(reply);
}

void ScriptedHttpServer::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

std::vector<ScriptedHttpServer::Request> ScriptedHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void ScriptedHttpServer::wait_for_requests(size_t count) const {
  std::unique_lock lock(mutex_);
  // Stopping also ends the wait, so a return alone does not prove that the count was reached.
  changed_.wait(lock, [&] { return received_.size() >= count || stopping_; });
}

uint64_t ScriptedHttpServer::body_bytes_sent() const {
  std::lock_guard lock(mutex_);
  return body_bytes_sent_;
}

void ScriptedHttpServer::accept_loop() {
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms timeout bounds how long an idle loop takes to notice stopping_, as nothing else
    // wakes the poll.
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    threads_.emplace_back(&ScriptedHttpServer::serve, this, fd);
  }
}

void ScriptedHttpServer::serve(int fd) {
  Request request;
  if (read_request(fd, request)) {
    Reply reply;
    {
      std::unique_lock lock(mutex_);
      received_.push_back(request);
      if (!script_.empty()) {
        reply = std::move(script_.front());
        script_.pop_front();
      } else {
        reply = default_;
      }
      changed_.notify_all();
      if (reply.never_answer) changed_.wait(lock, [&] { return stopping_; });
      if (reply.hold) changed_.wait(lock, [&] { return released_ || stopping_; });
    }
    if (reply.stream_bytes > 0 || reply.announced_length) {
      stream(fd, reply);
    } else if (!reply.never_answer) {
      std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
      for (const auto& [name, value] : reply.headers) text += name + ": " + value + "\r\n";
      text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
      write_all(fd, text);
      std::lock_guard lock(mutex_);
      body_bytes_sent_ += reply.body.size();
    }
  }
  close(fd);
}

void ScriptedHttpServer::stream(int fd, const Reply& reply) {
  const bool chunked = !reply.announced_length;
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  head += chunked ? std::string("Transfer-Encoding: chunked\r\n")
                  : "Content-Length: " + std::to_string(*reply.announced_length) + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (!write_all(fd, head)) return;
  const std::string fill(std::max<size_t>(1, reply.piece_bytes), 'a');
  std::string piece = reply.body;
  uint64_t left = reply.stream_bytes;
  while (true) {
    if (!piece.empty()) {
      if (!write_all(fd, chunked ? chunk(piece) : piece)) return;
      std::lock_guard lock(mutex_);
      body_bytes_sent_ += piece.size();
    }
    if (left == 0) break;
    {
      std::unique_lock lock(mutex_);
      if (changed_.wait_for(lock, std::chrono::milliseconds(reply.pause_ms), [&] { return stopping_; })) return;
    }
    piece.assign(fill, 0, static_cast<size_t>(std::min<uint64_t>(left, fill.size())));
    left -= piece.size();
  }
  if (chunked) write_all(fd, "0\r\n\r\n");
}

RefusingPort::RefusingPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("Cannot bind a port on 127.0.0.1");
  port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() { close(fd_); }

std::string RefusingPort::url() const { return "http://127.0.0.1:" + std::to_string(port_); }
