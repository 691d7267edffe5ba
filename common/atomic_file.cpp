/*
 * Replaces a file by filling a temporary sibling and renaming it over the target, so the target's
 * name leads to either the old content or the complete new content. The steps run in a fixed
 * order: open, write, flush, sync, close, rename, then sync of the directory. Each failing step
 * captures errno before any cleanup call can change it, then reports through one small functor
 * that fills the caller's optional outputs. Up to the rename a failure also deletes the temporary
 * file; after it there is nothing left to delete.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Owns one descriptor. A negative value marks a failed open and is not closed; copying is barred
// because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string errno_text(int err) { return std::generic_category().message(err); }

// Either pointer may be null. The result is false so that a caller can report and return in one
// statement.
struct Failure {
  std::string* error;
  AtomicWriteStep* step;

  bool operator()(AtomicWriteStep at, std::string reason) const {
    if (error) *error = std::move(reason);
    if (step) *step = at;
    return false;
  }
};

// A failed removal is ignored, so the caller still gets the reason for the original step.
bool remove_and_fail(const Failure& fail, const std::filesystem::path& tmp, AtomicWriteStep at, std::string reason) {
  std::error_code ignored;
  std::filesystem::remove(tmp, ignored);
  return fail(at, std::move(reason));
}

// Returns null with errno set. O_EXCL makes the open fail if the name reappears after the unlink.
FILE* open_private(const std::filesystem::path& tmp) {
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return nullptr;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE* file = ::fdopen(fd, "wb");
  if (!file) {
    // close may overwrite the errno that the caller turns into text.
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return file;
}

}  // namespace

bool write_file_atomic(const std::filesystem::path& path, const void* data, size_t size, std::string* error,
                       AtomicWriteStep* failed_step, AtomicFileAccess access) {
  const Failure fail{error, failed_step};
  if (failed_step) *failed_step = AtomicWriteStep::None;
  std::filesystem::path tmp = path;
  tmp += ".tmp";

  FilePtr file(access == AtomicFileAccess::Private ? open_private(tmp) : std::fopen(tmp.c_str(), "wb"));
  if (!file) {
    const int err = errno;
    return remove_and_fail(fail, tmp, AtomicWriteStep::Open,
                           fmt::format("Failed to open {} for writing: {}", tmp.string(), errno_text(err)));
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  size_t written = 0;
  // A short write resumes where it stopped: with 6 of 10 bytes written, the next call asks for 4
  // from offset 6. Size 0 skips the loop and yields an empty file.
  while (written < size) {
    const size_t n = std::fwrite(bytes + written, 1, size - written, file.get());
    if (n == 0) {
      const int err = errno;
      return remove_and_fail(
          fail, tmp, AtomicWriteStep::Write,
          fmt::format("Failed to write {} ({} of {} bytes written): {}", tmp.string(), written, size, errno_text(err)));
    }
    written += n;
  }
  if (std::fflush(file.get()) != 0) {
    const int err = errno;
    return remove_and_fail(fail, tmp, AtomicWriteStep::Flush,
                           fmt::format("Failed to flush {}: {}", tmp.string(), errno_text(err)));
  }
  // The data must be on disk before the rename makes it the only copy.
  if (::fsync(fileno(file.get())) != 0) {
    const int err = errno;
    return remove_and_fail(fail, tmp, AtomicWriteStep::SyncFile,
                           fmt::format("Failed to sync {}: {}", tmp.string(), errno_text(err)));
  }
  // fclose ends the stream even when it fails, so ownership is given up first to avoid a second
  // close.
  FILE* raw = file.release();
  if (std::fclose(raw) != 0) {
    const int err = errno;
    return remove_and_fail(fail, tmp, AtomicWriteStep::Close,
                           fmt::format("Failed to close {}: {}", tmp.string(), errno_text(err)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    return remove_and_fail(fail, tmp, AtomicWriteStep::Rename,
                           fmt::format("Failed to rename {} to {}: {}", tmp.string(), path.string(), errno_text(err)));
  }

  // Makes the rename itself durable.
  std::filesystem::path dir = path.parent_path();
  // A bare file name has an empty parent path, which open would reject.
  if (dir.empty()) dir = ".";
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) {
    const int err = errno;
    // From here false does not mean the old content survived, since the rename has already
    // happened.
    return fail(AtomicWriteStep::SyncDirectory,
                fmt::format("Failed to open directory {} to sync it: {}", dir.string(), errno_text(err)));
  }
  // Some file systems cannot sync a directory (EINVAL); the rename stands there.
  if (::fsync(dir_fd.get()) != 0 && errno != EINVAL) {
    const int err = errno;
    return fail(AtomicWriteStep::SyncDirectory,
                fmt::format("Failed to sync directory {}: {}", dir.string(), errno_text(err)));
  }
  return true;
}
