/*
 * Walks the blocks of a list of files as one sequence, reading the selected channels into a block
 * object that is reused, so a result lasts until the next advance. advance_block parses a header,
 * locates the channel range, fetches its bytes and keeps them raw or unpacks them to complex
 * floats. Afterwards read_ahead may fetch the range expected next on a thread; the following
 * advance joins that thread and takes its bytes only if the real header confirms the range. The
 * thread uses the open descriptor, so it is joined before the file is closed.
 */
#include "server/level_0/guppi_reader.h"

#include "common/loggers.h"
#include "common/pool_loop.h"
#include "common/trace_enabled.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <opencv2/core/utility.hpp>
#include <spdlog/spdlog.h>

namespace {

// 2-bit codes 0..3; 3.335875 as a single-precision value.
constexpr std::array<float, 4> kTwoBitLevels = {3.335875f, 1.0f, -1.0f, -3.335875f};

using ByteTable = std::array<std::array<float, 4>, 256>;

// Four values per byte, most significant pair first; `swapped` exchanges the
// parts of each of the two complex values.
ByteTable make_two_bit_table(bool swapped) {
  // Byte 0x1B holds codes 0, 1, 2, 3 and gives 3.335875, 1, -1, -3.335875; swapped, it gives 1,
  // 3.335875, -3.335875, -1.
  ByteTable table{};
  for (int byte = 0; byte < 256; ++byte) {
    const float a = kTwoBitLevels[(byte >> 6) & 3];
    const float b = kTwoBitLevels[(byte >> 4) & 3];
    const float c = kTwoBitLevels[(byte >> 2) & 3];
    const float d = kTwoBitLevels[byte & 3];
    table[static_cast<size_t>(byte)] = swapped ? std::array<float, 4>{b, a, d, c} : std::array<float, 4>{a, b, c, d};
  }
  return table;
}

const ByteTable kTwoBitTable = make_two_bit_table(false);
const ByteTable kTwoBitTableSwapped = make_two_bit_table(true);

// fn(first, end) over pieces of [0, count) on OpenCV's pool (the converter's):
// unpacking a block is a pass over all of its bytes, and each value is
// converted on its own, so the pieces give the same samples however split.
void for_each_piece(size_t count, const std::function<void(size_t, size_t)>& fn) {
  // A piece is 262144 items of whatever the caller counts, bytes or complex values. 600000 items
  // make 3 pieces, the last cut at 600000 by the min below. A small or zero count runs on the
  // calling thread as one call.
  constexpr size_t kPiece = size_t{1} << 18;
  const size_t pieces = (count + kPiece - 1) / kPiece;
  if (pieces <= 1) {
    fn(0, count);
    return;
  }
  pool_for(cv::Range(0, static_cast<int>(pieces)), [&](const cv::Range& r) {
    fn(static_cast<size_t>(r.start) * kPiece, std::min(count, static_cast<size_t>(r.end) * kPiece));
  });
}

// Bytes [first, end) of `data` from the file's bytes at position + first;
// false when they are not all there.
bool pread_range(int fd, uint8_t* data, size_t first, size_t end, int64_t position) {
  // A read may return fewer bytes than asked, so it goes on from where it stopped; an interrupted
  // call is retried, and 0 means the file ended early.
  for (size_t at = first; at < end;) {
    const ssize_t got = pread(fd, data + at, end - at, static_cast<off_t>(position + static_cast<int64_t>(at)));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += static_cast<size_t>(got);
  }
  return true;
}

int64_t measure_file(const std::filesystem::path& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return -1;
  int64_t size = -1;
  if (fseeko(f, 0, SEEK_END) == 0) size = ftello(f);
  fclose(f);
  return size;
}

}  // namespace

void GuppiReader::FileCloser::operator()(FILE* f) const {
  if (f) fclose(f);
}

GuppiReader::GuppiReader(const std::filesystem::path& path, bool swap_iq, bool inverted_channel_order)
    : GuppiReader(std::vector<std::filesystem::path>{path}, swap_iq, inverted_channel_order) {}

GuppiReader::GuppiReader(const std::vector<std::filesystem::path>& paths, bool swap_iq, bool inverted_channel_order)
    : logger_(named_logger("GupRead")),
      block_ptr_(std::make_shared<GuppiBlock>(inverted_channel_order)),
      filenames_(paths),
      swap_iq_(swap_iq) {
  logger_->debug("constructor");
  file_sizes_.reserve(filenames_.size());
  for (const auto& p : filenames_) file_sizes_.push_back(measure_file(p));
}

GuppiReader::~GuppiReader() {
  // The thread writes into members of this object, and destroying a joinable std::thread
  // terminates the program.
  join_read_ahead();
  logger_->debug("destructor");
}

uint64_t GuppiReader::block_bytes_per_channel(uint64_t channel_block_bytes, uint64_t samples_per_block) {
  // Raw bytes and unpacked samples are held together. Two 8-byte complex values per time sample
  // cover both polarisations: 4000 raw bytes and 1000 samples give 20000.
  return channel_block_bytes + samples_per_block * 2 * sizeof(std::complex<float>);
}

std::shared_ptr<GuppiBlock> GuppiReader::get_block_ptr() {
  logger_->debug("get_block_ptr");
  return block_ptr_;
}

int64_t GuppiReader::get_file_position() const { return fp_ ? static_cast<int64_t>(ftello(fp_.get())) : 0; }

std::string GuppiReader::get_current_filename() const {
  if (file_index_ < 0 || file_index_ >= static_cast<int64_t>(filenames_.size())) return {};
  return filenames_[static_cast<size_t>(file_index_)].string();
}

bool GuppiReader::end_of_files() const { return file_index_ >= static_cast<int64_t>(filenames_.size()); }

void GuppiReader::rewind() {
  join_read_ahead();
  ahead_.reset();
  next_.reset();
  fp_.reset();
  file_index_ = 0;
  block_index_ = 0;
}

bool GuppiReader::at_end_of_file() const {
  if (!fp_) return true;
  // feof is set only by a read that ran past the end, so a position exactly at the end is
  // recognised by the size; with an unknown size feof alone decides.
  if (feof(fp_.get())) return true;
  const int64_t size = file_sizes_[static_cast<size_t>(file_index_)];
  return size >= 0 && ftello(fp_.get()) >= size;
}

void GuppiReader::seek_to(int64_t position, const char* failure) {
  if (fseeko(fp_.get(), static_cast<off_t>(position), SEEK_SET) != 0) {
    logger_->error("{}", failure);
    throw std::runtime_error(failure);
  }
}

// Returns false only when the list is exhausted; a file that cannot be opened, a bad channel or a
// failed read throws. new_file is set when a file is left behind but never cleared, so the caller
// initialises it. A num_channels of 0 or less, or more than remain, selects everything from
// first_channel on.
bool GuppiReader::advance_block(bool read_data, int64_t first_channel, int64_t num_channels, bool* new_file) {
  const bool trace = trace_enabled(*logger_);
  if (trace) logger_->trace("advance_block");
  GuppiHeader& header = block_ptr_->header;
  // The file stays open while the read ahead uses it; its bytes count only
  // for the read that follows.
  join_read_ahead();
  std::optional<AheadRange> ahead = std::exchange(ahead_, std::nullopt);
  next_.reset();

  for (;;) {
    if (!fp_) {
      logger_->debug("fp == nullptr");
      if (file_index_ < 0 || file_index_ >= static_cast<int64_t>(filenames_.size())) {
        logger_->debug("file_index >= filenames.size()");
        return false;
      }
      const auto& path = filenames_[static_cast<size_t>(file_index_)];
      logger_->debug("opening file {}", path.string());
      fp_.reset(fopen(path.c_str(), "rb"));
      if (!fp_) {
        const std::string message = fmt::format("Failed to open file {}", path.string());
        logger_->error("{}", message);
        throw std::runtime_error(message);
      }
    }
    if (trace) logger_->trace("reading file {} block {}", file_index_, block_index_);
    if (header.read_header(fp_.get(), block_index_, filenames_[static_cast<size_t>(file_index_)].string())) break;
    // A missing or damaged header ends its file; the rest of the list still counts.
    if (at_end_of_file()) {
      logger_->debug("End of file reached");
    } else {
      logger_->error("block_ptr->header.read_header(fp) failed");
    }
    fp_.reset();
    if (new_file) *new_file = true;
    ++file_index_;
    block_index_ = 0;
  }

  if (first_channel >= header.OBSNCHAN) {
    logger_->error("Requested first channel index is too large");
    throw std::runtime_error("Requested first channel index is too large");
  }
  if (first_channel < 0) {
    logger_->error("Requested first channel index is negative");
    throw std::runtime_error("Requested first channel index is negative");
  }
  // From here block_index_ counts from 1, as skip_to_block expects; the header was given the
  // zero-based number.
  ++block_index_;
  const int64_t available = header.OBSNCHAN - first_channel;
  const int64_t channels = (num_channels > 0 && num_channels < available) ? num_channels : available;
  // Validation keeps [data_start, data_start + BLOCSIZE) inside the file.
  const int64_t data_end = header.data_start + header.BLOCSIZE;

  // The header is now the new block's, while shape and samples remain from the last block read.
  // next_ is empty, so a read_ahead after this does nothing.
  if (!read_data) {
    if (trace) logger_->trace("skipping data portion because you told me so");
    seek_to(data_end, "Failed to seek past block data");
    return true;
  }
  if (header.NBITS == 4) {
    logger_->error("4-bit samples not supported");
    throw std::runtime_error("4-bit samples not supported");
  }
  if (header.NBITS != 8 && header.NBITS != 2) {
    const std::string message = fmt::format("Invalid number of bits per scalar {}", header.NBITS);
    logger_->error("{}", message);
    throw std::runtime_error(message);
  }

  // Channels lie one after another, so a range of them is one contiguous read: 6400 bytes in 64
  // channels make 100 each, and 4 channels from channel 10 are 400 bytes at offset 1000.
  const int64_t channel_bytes = header.BLOCSIZE / header.OBSNCHAN;
  const int64_t bytes = channels * channel_bytes;
  const int64_t first_byte = header.data_start + first_channel * channel_bytes;
  seek_to(first_byte, "Failed to seek to first channel");
  if (trace) logger_->trace("Reading {} bytes of data", bytes);
  auto& block = *block_ptr_;
  // Kept 8-bit bytes are read straight into the block.
  const bool keep = keep_8bit_ && header.NBITS == 8;
  std::vector<uint8_t>& target = keep ? block.raw8 : raw_;
  target.resize(static_cast<size_t>(bytes));
  // The prediction assumed the same file and layout; if file, position or length differs, the
  // block is read normally.
  if (ahead && ahead->file_index == file_index_ && ahead->position == first_byte &&
      ahead->bytes == target.size()) {
    std::swap(target, ahead_bytes_);
  } else if (!read_at(first_byte, target)) {
    const std::string message = fmt::format("Failed to read {} bytes of data", bytes);
    logger_->error("{}", message);
    throw std::runtime_error(message);
  }
  // The data was fetched without moving the stream, so this puts it at the next header.
  seek_to(data_end, "Failed to seek past last channel");
  // Predicts the same channels in a next block whose header is as long as this one. With
  // header_start 0, data_start 8192, BLOCSIZE 1000000 and first_byte 10192, the range starts at
  // 1008192 + 8192 + 2000 = 1018384.
  next_ = AheadRange{file_index_, data_end + (header.data_start - header.header_start) + (first_byte - header.data_start),
                     static_cast<size_t>(bytes)};

  block.shape = {channels, header.samples_per_block, header.NPOL};
  // Unpacking relies on count and bytes agreeing, or it would run past a buffer: 4 channels of
  // 1000 samples in 2 polarisations are 8000 complex values, 16000 bytes at 8 bits or 4000 at 2
  // bits.
  const int64_t count = channels * header.samples_per_block * header.NPOL;
  if (header.NBITS == 8) {
    if (count != bytes / 2) throw std::runtime_error("Invalid shape");
  } else if (count != bytes * 2) {
    throw std::runtime_error(fmt::format("Invalid shape: {}x{}x{}*2 = {} != {}", block.shape[0], block.shape[1],
                                         block.shape[2], count * 2, bytes * 2));
  }
  if (keep) {
    block.samples.clear();
    block.raw8SwapIq = swap_iq_;
    return true;
  }
  block.raw8.clear();
  block.samples.resize(static_cast<size_t>(count));
  if (header.NBITS == 8) {
    unpack_8bit(static_cast<size_t>(count));
  } else {
    unpack_2bit(static_cast<size_t>(bytes));
  }
  return true;
}

// Pieces read at once: copies out of the page cache go as fast as the cores
// doing them, and the stream's own position is left alone.
bool GuppiReader::read_at(int64_t position, std::vector<uint8_t>& bytes) {
  const int fd = fileno(fp_.get());
  std::atomic<bool> failed{false};
  for_each_piece(bytes.size(), [&](size_t first, size_t end) {
    if (!failed.load(std::memory_order_relaxed) && !pread_range(fd, bytes.data(), first, end, position)) failed = true;
  });
  return !failed.load();
}

void GuppiReader::read_ahead() {
  join_read_ahead();
  ahead_.reset();
  if (!next_ || !fp_) return;
  const AheadRange range = *next_;
  const int64_t size = file_sizes_[static_cast<size_t>(range.file_index)];
  // Past the file's end the next block is another file's, or none.
  if (size < 0 || range.position + static_cast<int64_t>(range.bytes) > size) return;
  ahead_bytes_.resize(range.bytes);
  ahead_ok_ = false;
  const int fd = fileno(fp_.get());
  try {
    ahead_thread_ = std::thread([this, fd, range] {
      ahead_ok_ = pread_range(fd, ahead_bytes_.data(), 0, range.bytes, range.position);
    });
  } catch (const std::system_error&) {
    return; // no thread to spare: the block is read when it is needed
  }
  // Set after the thread has started, so a failed start leaves no range that could match stale
  // bytes.
  ahead_ = range;
}

void GuppiReader::join_read_ahead() {
  if (!ahead_thread_.joinable()) return;
  ahead_thread_.join();
  // ahead_ok_ is read after the join, which makes the thread's write visible; a failed fetch
  // withdraws the range, and the block is then read normally.
  if (!ahead_ok_) ahead_.reset();
}

void GuppiReader::unpack_8bit(size_t count) {
  // An array of std::complex<float> may be accessed as float pairs, real part first. The signed
  // bytes are not scaled: with swapping, bytes 3 and -5 become -5 and 3.
  const auto* src = reinterpret_cast<const int8_t*>(raw_.data());
  auto* dst = reinterpret_cast<float*>(block_ptr_->samples.data());
  // count complex values, in pieces of whole values.
  for_each_piece(count, [&](size_t first, size_t end) {
    if (!swap_iq_) {
      for (size_t i = 2 * first; i < 2 * end; ++i) dst[i] = src[i];
    } else {
      for (size_t i = first; i < end; ++i) {
        dst[2 * i] = src[2 * i + 1];
        dst[2 * i + 1] = src[2 * i];
      }
    }
  });
}

void GuppiReader::unpack_2bit(size_t bytes) {
  const ByteTable& table = swap_iq_ ? kTwoBitTableSwapped : kTwoBitTable;
  auto* dst = reinterpret_cast<float*>(block_ptr_->samples.data());
  for_each_piece(bytes, [&](size_t first, size_t end) {
    // One byte fills four floats, so byte i starts at 4 * i and no two pieces write the same
    // floats.
    for (size_t i = first; i < end; ++i) std::memcpy(dst + 4 * i, table[raw_[i]].data(), 4 * sizeof(float));
  });
}

// f counts from 0 and b from 1. An f past the list returns true with no block loaded, so the
// caller has to test end_of_files. Blocks before b are walked header by header from the file's
// start, since each header leads to the next.
bool GuppiReader::skip_to_block(int64_t f, int64_t b, int64_t first_channel, int64_t num_channels) {
  join_read_ahead();
  ahead_.reset();
  next_.reset();
  fp_.reset();
  file_index_ = f;
  block_index_ = 0;
  if (f < 0) {
    logger_->error("Invalid file index {}", f);
    return false;
  }
  if (f >= static_cast<int64_t>(filenames_.size())) {
    logger_->debug("End of file list reached.");
    return true;
  }
  if (b < 1) {
    logger_->error("Invalid block index {}", b);
    return false;
  }
  auto wrong_place = [&] {
    logger_->error("Developer error: requested file index {}, block index {} != obtained file index {}, block index {}",
                   f, b, file_index_, block_index_);
    return false;
  };
  // With 3 blocks in file f, a further file after it and b = 5, the fourth pass lands in file f +
  // 1 and is refused.
  for (int64_t i = 1; i < b; ++i) {
    if (!advance_block(false, 0, 0)) {
      logger_->error("Failed to advance to block {}", b);
      return false;
    }
    // File f ended early: do not read on through the next file.
    if (file_index_ != f) return wrong_place();
  }
  if (!advance_block(true, first_channel, num_channels)) {
    logger_->error("Failed to advance to block {}", b);
    return false;
  }
  if (file_index_ != f || block_index_ != b) return wrong_place();
  return true;
}
