/*
 * Hands a link to an external opener program without waiting for it. open_url first puts the link
 * through is_openable_url, then spawns the opener and leaves its process id to a detached thread.
 * The return value therefore tells whether the opener started, not whether it showed the page.
 */
#include "app/url_opener.h"

#include "common/loggers.h"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace {

std::shared_ptr<spdlog::logger> server_logger() {
  try {
    return named_logger("Server");
  } catch (const std::exception&) {
    return spdlog::default_logger();
  }
}

// Only s is lowered, so prefix must be given in lower case. The cast matters because tolower is
// undefined for negative char values.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
           return a == std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

bool is_openable_url(std::string_view url) {
  if (url.empty() || url.front() == '-') return false;
  if (url.find("](") != std::string_view::npos) return false;
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F) return false;
  for (std::string_view scheme : {"http://", "https://", "mailto:"})
    if (starts_with_nocase(url, scheme) && url.size() > scheme.size()) return true;
  return false;
}

bool open_url(const std::string& url, const std::string& opener) {
  auto log = server_logger();
  if (!is_openable_url(url)) {
    log->warn("Refusing to open link: {}", url);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // argv takes mutable char pointers, so both strings are copied instead of casting away const.
  std::string program = opener;
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so rc and not errno goes to strerror.
  if (rc != 0) {
    log->warn("Failed to start {}: {}", opener, std::strerror(rc));
    return false;
  }
  // xdg-open's generic fallback keeps the browser in the foreground: wait elsewhere.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}
