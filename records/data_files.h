#pragma once
// Names and places of every file a collection owns, plus the 64-bit seek/tell
// and whole-file helpers its readers and writers share.
//
// Directory arguments are texts; results are texts built by path joining:
// directory / ["fragmented" /] name. The collection id (and a tag's
// sub-directory) must be 32 lower-case hexadecimal characters and a tag uuid
// the lower-case 8-4-4-4-12 form; anything else throws before a path is built.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

bool is_collection_id(std::string_view id);  // 32 lower-case hex characters
bool is_tag_uuid(std::string_view uuid);     // xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx, lower-case hex

std::string sdc_file_path(const std::string& directory, const std::string& id);                   // "{}.sdc"
std::string uuid_file_path(const std::string& directory, const std::string& id);                  // "{}.uuid"
std::string chk_file_path(const std::string& directory, const std::string& id);                   // "{}.chk"
std::string sdm_file_path(const std::string& directory, const std::string& id, bool fragmented);  // "{}.sdm"
std::string iqm_file_path(const std::string& directory, const std::string& id, bool fragmented);  // "{}.iqm"
// "{}-{}.sds" / "{}-{}.iqs" with the data-file index n in plain decimal.
std::string sds_file_path(const std::string& directory, const std::string& id, uint64_t n, bool fragmented);
std::string iqs_file_path(const std::string& directory, const std::string& id, uint64_t n, bool fragmented);
// base / sub / "{}.sdt"
std::string tag_file_path(const std::string& base, const std::string& sub, const std::string& uuid);

// The same paths; the parent directory (with missing ancestors) is created when
// nothing exists there. File-system errors propagate.
std::string sdc_file_path_create(const std::string& directory, const std::string& id);
std::string chk_file_path_create(const std::string& directory, const std::string& id);
std::string sdm_file_path_create(const std::string& directory, const std::string& id, bool fragmented);
std::string iqm_file_path_create(const std::string& directory, const std::string& id, bool fragmented);
std::string sds_file_path_create(const std::string& directory, const std::string& id, uint64_t n, bool fragmented);
std::string iqs_file_path_create(const std::string& directory, const std::string& id, uint64_t n, bool fragmented);
std::string tag_file_path_create(const std::string& base, const std::string& sub, const std::string& uuid);

// fseeko/ftello, so positions beyond 2 GiB work. origin is SEEK_SET, SEEK_CUR
// or SEEK_END; file_seek gives 0 on success, file_tell -1 on failure.
int file_seek(FILE* file, int64_t offset, int origin);
int64_t file_tell(FILE* file);
// Seeks to the end of a regular file and returns the position; -1 for anything
// that is not a regular file or cannot be sized.
int64_t regular_file_size(FILE* file);

// fwrite in pieces of at most kWritePiece bytes; true when every byte went.
// One large write makes the page cache take large folios for it, and fresh
// large folios can come several times slower than small ones (2 GB of fresh
// file in 850 KB writes took 1.1-1.3 s on one machine, in 256 KiB ones 0.44-0.49 s).
inline constexpr size_t kWritePiece = size_t{256} << 10;
bool write_in_pieces(FILE* file, const void* data, size_t size);

// Writes size bytes at the stream's position and flushes them; false unless
// every byte reached the file and the position moved by exactly size.
bool write_checked(FILE* file, const void* data, size_t size);
// Flushes, cuts the file to `size` bytes and moves the position there; false
// when any step fails.
bool truncate_stream(FILE* file, int64_t size);

// The whole file; throws "Unable to open {}" or "Failed to read {}".
std::vector<uint8_t> read_file_bytes(const std::string& path);

// Move-only owner of a C stream; closing errors are not seen here, so writers
// that must know them close explicitly.
struct FileCloser {
  void operator()(FILE* file) const;
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;
// Flushes and closes, leaving `file` empty; throws "Failed to close {}" with
// `path` when either reports an error. An empty owner is left alone.
void close_checked(UniqueFile& file, const std::string& path);

// Opens a file that a writer appends to or writes in place (mode "ab", "ab+",
// "rb+", "wb" or "wb+") as fopen would, but never through a symbolic link and
// only a regular file: a link planted there, or a device or FIFO that opens,
// is left as it was and throws "Refusing to write {path}: it is not a regular
// file" ("wb" truncates only after that check). Empty, with errno set, when
// the open fails as fopen's would (nothing there for "rb+", a directory, a
// FIFO without reader, no permission).
UniqueFile open_for_writing(const std::string& path, const char* mode);
