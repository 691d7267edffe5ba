#pragma once
// The one way the store replaces a file: readers see the old bytes or the new
// ones, never a truncated mix, even after a crash or a full disk.

#include <cstddef>
#include <filesystem>
#include <string>

// The step at which write_file_atomic gave up.
enum class AtomicWriteStep {
  None,
  Open,
  Write,
  Flush,
  SyncFile,
  Close,
  Rename,
  SyncDirectory,  // the new file is already in place
};

// How the temporary file is made. Shared: opened like fopen "wb" (mode 0666
// less the umask). Private: mode 0600, and whatever lies at the temporary name
// (a stale file, a planted link) is removed first and the file created anew,
// so no byte goes through a link.
enum class AtomicFileAccess { Shared, Private };

// Writes "<name>.tmp" next to `path`, checks every write, flushes, fsyncs and
// closes it, renames it over `path` and fsyncs the directory. On failure the
// ".tmp" is removed, an earlier file at `path` is left as it was, `error` (when
// given) receives the reason, `failed_step` (when given) the step, and the
// result is false.
bool write_file_atomic(const std::filesystem::path& path, const void* data, size_t size,
                       std::string* error = nullptr, AtomicWriteStep* failed_step = nullptr,
                       AtomicFileAccess access = AtomicFileAccess::Shared);
