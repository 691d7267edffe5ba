/*
 * Builds the path of each file a collection owns and supplies the stream helpers for reading and
 * writing those files. Every path function validates its id or uuid first and then passes the
 * finished name to one shared join; the creating variants wrap the plain ones and make the parent
 * directory afterwards. Writers obtain a stream from open_for_writing, append through
 * write_checked, can cut back with truncate_stream and finish with close_checked, which reports
 * errors the owning pointer would drop. Apart from errno and the streams passed in, no state is
 * shared between calls.
 */
#include "records/data_files.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <filesystem>
#include <stdexcept>

#include "common/safe_name.h"

namespace fs = std::filesystem;

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Ids and uuids arrive from descriptors, tags and database items: only their
// exact forms may become path components.
void check_collection_id(const std::string& id) {
  if (!is_collection_id(id)) {
    throw std::runtime_error("Collection id is not 32 lower-case hexadecimal characters");
  }
}

void check_tag_uuid(const std::string& uuid) {
  if (!is_tag_uuid(uuid)) {
    throw std::runtime_error("Tag uuid is not a lower-case 8-4-4-4-12 hexadecimal uuid");
  }
}

std::string join(const std::string& directory, bool fragmented, const std::string& name) {
  // Checked before joining, because appending an absolute path with /= would replace the directory
  // instead of extending it.
  check_safe_file_name(name);
  fs::path path(directory);
  if (fragmented) path /= "fragmented";
  path /= name;
  return path.string();
}

// Only an empty place is filled; an existing directory or anything else there
// is left for the open that follows to report.
std::string created(std::string path) {
  const fs::path parent = fs::path(path).parent_path();
  // A bare file name has an empty parent, and there is nothing to create for it.
  if (!parent.empty() && !fs::exists(fs::status(parent))) {
    fs::create_directories(parent);
  }
  return path;
}

}  // namespace

bool is_collection_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

bool is_tag_uuid(std::string_view uuid) {
  if (uuid.size() != 36) return false;
  for (size_t i = 0; i < uuid.size(); ++i) {
    // The dashes follow 8, 4, 4 and 4 digits: 8, then 8+1+4=13, 18 and 23, which leaves indexes 24
    // to 35 for the last twelve digits.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? uuid[i] != '-' : !is_lower_hex(uuid[i])) return false;
  }
  return true;
}

std::string sdc_file_path(const std::string& directory, const std::string& id) {
  check_collection_id(id);
  return join(directory, false, fmt::format("{}.sdc", id));
}

std::string uuid_file_path(const std::string& directory, const std::string& id) {
  check_collection_id(id);
  return join(directory, false, fmt::format("{}.uuid", id));
}

std::string chk_file_path(const std::string& directory, const std::string& id) {
  check_collection_id(id);
  return join(directory, false, fmt::format("{}.chk", id));
}

std::string sdm_file_path(const std::string& directory, const std::string& id, bool fragmented) {
  check_collection_id(id);
  return join(directory, fragmented, fmt::format("{}.sdm", id));
}

std::string iqm_file_path(const std::string& directory, const std::string& id, bool fragmented) {
  check_collection_id(id);
  return join(directory, fragmented, fmt::format("{}.iqm", id));
}

std::string sds_file_path(const std::string& directory, const std::string& id, uint64_t n, bool fragmented) {
  check_collection_id(id);
  return join(directory, fragmented, fmt::format("{}-{}.sds", id, n));
}

std::string iqs_file_path(const std::string& directory, const std::string& id, uint64_t n, bool fragmented) {
  check_collection_id(id);
  return join(directory, fragmented, fmt::format("{}-{}.iqs", id, n));
}

std::string tag_file_path(const std::string& base, const std::string& sub, const std::string& uuid) {
  check_collection_id(sub);  // tags live in a directory named after their collection
  check_tag_uuid(uuid);
  // The sub-directory goes in as part of the directory text, so join checks only the final name
  // and sub depends on the id check above.
  return join((fs::path(base) / sub).string(), false, fmt::format("{}.sdt", uuid));
}

std::string sdc_file_path_create(const std::string& directory, const std::string& id) {
  // The path is built first, so a bad id throws before any directory is made.
  return created(sdc_file_path(directory, id));
}

std::string chk_file_path_create(const std::string& directory, const std::string& id) {
  return created(chk_file_path(directory, id));
}

std::string sdm_file_path_create(const std::string& directory, const std::string& id, bool fragmented) {
  // With fragmented set, the parent is directory/fragmented, so both levels are created when
  // missing.
  return created(sdm_file_path(directory, id, fragmented));
}

std::string iqm_file_path_create(const std::string& directory, const std::string& id, bool fragmented) {
  return created(iqm_file_path(directory, id, fragmented));
}

std::string sds_file_path_create(const std::string& directory, const std::string& id, uint64_t n, bool fragmented) {
  return created(sds_file_path(directory, id, n, fragmented));
}

std::string iqs_file_path_create(const std::string& directory, const std::string& id, uint64_t n, bool fragmented) {
  return created(iqs_file_path(directory, id, n, fragmented));
}

std::string tag_file_path_create(const std::string& base, const std::string& sub, const std::string& uuid) {
  return created(tag_file_path(base, sub, uuid));
}

int64_t regular_file_size(FILE* file) {
  struct stat st {};
  // A directory opens for reading and seeks to a huge "end".
  if (::fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  if (file_seek(file, 0, SEEK_END) != 0) return -1;
  return file_tell(file);
}

int file_seek(FILE* file, int64_t offset, int origin) { return ::fseeko(file, static_cast<off_t>(offset), origin); }

int64_t file_tell(FILE* file) { return static_cast<int64_t>(::ftello(file)); }

bool write_in_pieces(FILE* file, const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t done = 0; done < size;) {
    // For 600 KiB the pieces are 256, 256 and 88 KiB. A failure part way leaves the earlier pieces
    // in the stream, while size 0 skips the loop and succeeds.
    const size_t n = std::min(kWritePiece, size - done);
    if (std::fwrite(bytes + done, 1, n, file) != n) return false;
    done += n;
  }
  return true;
}

bool write_checked(FILE* file, const void* data, size_t size) {
  // A null stream yields -1 here and so ends in false without being touched.
  const int64_t before = file ? file_tell(file) : -1;
  // An empty record may come as a null pointer, which fwrite must never see.
  return before >= 0 && (size == 0 || write_in_pieces(file, data, size)) && std::fflush(file) == 0 &&
         file_tell(file) == before + static_cast<int64_t>(size);
}

bool truncate_stream(FILE* file, int64_t size) {
  // Flushing comes first so that buffered bytes cannot land after the cut. ftruncate does not move
  // the position, and without the seek a later write could leave a gap of zeros.
  return file && size >= 0 && std::fflush(file) == 0 && ::ftruncate(::fileno(file), static_cast<off_t>(size)) == 0 &&
         file_seek(file, size, SEEK_SET) == 0;
}

// unique_ptr calls its deleter only for a non-null pointer, so fclose never receives null here.
void FileCloser::operator()(FILE* file) const { std::fclose(file); }

void close_checked(UniqueFile& file, const std::string& path) {
  if (!file) return;
  // Ownership is given up before closing, so the throw below cannot lead to a second fclose.
  FILE* raw = file.release();
  const bool flushed = std::fflush(raw) == 0;
  // fclose stands first in the condition so that it runs even after a failed flush; otherwise the
  // descriptor would leak.
  if (std::fclose(raw) != 0 || !flushed) throw std::runtime_error(fmt::format("Failed to close {}", path));
}

UniqueFile open_for_writing(const std::string& path, const char* mode) {
  int flags = 0;
  bool truncate = false;
  // Copied into a string so that == compares the text and not the pointers.
  const std::string m = mode;
  if (m == "ab") {
    flags = O_WRONLY | O_CREAT | O_APPEND;
  } else if (m == "ab+") {
    flags = O_RDWR | O_CREAT | O_APPEND;
  } else if (m == "rb+") {
    // Without O_CREAT a missing file gives an empty result rather than a new file.
    flags = O_RDWR;
  } else if (m == "wb" || m == "wb+") {
    flags = (m == "wb" ? O_WRONLY : O_RDWR) | O_CREAT;
    truncate = true;
  } else {
    throw std::invalid_argument(fmt::format("open_for_writing: mode {} is not a writing mode", m));
  }
  const auto refuse = [&] {
    throw std::runtime_error(fmt::format("Refusing to write {}: it is not a regular file", path));
  };
  // Non-blocking, so a FIFO fails or opens at once rather than waiting for a reader.
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) {
    // O_NOFOLLOW makes open fail with ELOOP when the last path component is a symbolic link.
    if (errno == ELOOP) refuse();
    return UniqueFile();  // a directory (EISDIR), a FIFO without reader (ENXIO), nothing there (ENOENT)
  }
  struct stat st {};
  // Inspects the opened descriptor, not the path, so the answer holds for this very file even if
  // the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Always throws, so nothing below runs for a refused file. The descriptor has no owner yet and
    // must be closed before this.
    refuse();
  }
  // fopen starts an append stream at the end; fdopen leaves it where the descriptor is.
  if ((truncate && ::ftruncate(fd, 0) != 0) || ((flags & O_APPEND) && ::lseek(fd, 0, SEEK_END) < 0) ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    // close may overwrite errno, which callers read to learn why the result is empty.
    const int error = errno;
    ::close(fd);
    errno = error;
    return UniqueFile();
  }
  // On success the stream owns the descriptor and fclose will close it; on failure it still has to
  // be closed by hand.
  UniqueFile file(::fdopen(fd, mode));
  if (!file) {
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return file;
}

std::vector<uint8_t> read_file_bytes(const std::string& path) {
  UniqueFile file(std::fopen(path.c_str(), "rb"));
  if (!file) throw std::runtime_error(fmt::format("Unable to open {}", path));
  const int64_t size = regular_file_size(file.get());
  // Sizing leaves the position at the end, so without this rewind the read would return nothing.
  if (size < 0 || file_seek(file.get(), 0, SEEK_SET) != 0) {
    throw std::runtime_error(fmt::format("Failed to read {}", path));
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  // An empty file reads 0 of 0 bytes and gives an empty vector. A file that shrank since it was
  // sized comes up short and throws.
  if (std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
    throw std::runtime_error(fmt::format("Failed to read {}", path));
  }
  return bytes;
}
