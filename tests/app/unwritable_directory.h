#pragma once
// A directory in which no file can be made, not even by root (who ignores
// permission bits): marked immutable where the file system allows it,
// otherwise stripped of its write bits. Restored and removed on destruction.

#include <filesystem>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

class UnwritableDirectory {
 public:
  explicit UnwritableDirectory(std::filesystem::path path) : path_(std::move(path)) {
    std::filesystem::create_directories(path_);
    if (::geteuid() != 0) {
      std::filesystem::permissions(path_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
      ready_ = true;
      return;
    }
    immutable_ = set_immutable(true);
    ready_ = immutable_;
  }
  ~UnwritableDirectory() {
    if (immutable_) set_immutable(false);
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  UnwritableDirectory(const UnwritableDirectory&) = delete;
  UnwritableDirectory& operator=(const UnwritableDirectory&) = delete;

  // False when neither way works here (root without the right to mark files
  // immutable): the test cannot make its fixture and should skip.
  bool ready() const { return ready_; }
  const std::filesystem::path& path() const { return path_; }
  std::string string() const { return path_.string(); }

 private:
  bool set_immutable(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  }

  std::filesystem::path path_;
  bool immutable_ = false;
  bool ready_ = false;
};
