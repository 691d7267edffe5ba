#pragma once
// Sequential reader over an ordered list of GUPPI raw files, block by block.

#include "server/level_0/guppi_block.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace spdlog { class logger; }

class GuppiReader {
 public:
  GuppiReader(const std::filesystem::path& path, bool swap_iq, bool inverted_channel_order);
  GuppiReader(const std::vector<std::filesystem::path>& paths, bool swap_iq, bool inverted_channel_order);
  ~GuppiReader();
  GuppiReader(const GuppiReader&) = delete;
  GuppiReader& operator=(const GuppiReader&) = delete;

  // Bytes a reader holds per channel read: the raw bytes of its block and their
  // unpacked samples (two polarisations of complex floats).
  static uint64_t block_bytes_per_channel(uint64_t channel_block_bytes, uint64_t samples_per_block);

  // The one block object every read refills.
  std::shared_ptr<GuppiBlock> get_block_ptr();

  // Reads the next block: with read_data the samples of channels
  // [first_channel, first_channel + num_channels) (num_channels 0 or too large:
  // to the last channel), else the header only (shape and samples keep the
  // previous block's). A file whose header is missing or fails validation ends
  // that file and reading goes on with the next one (new_file, when given, is
  // set then). False only when no file has another block; failures to open,
  // seek or read, a first channel out of range and 4-bit data throw.
  bool advance_block(bool read_data, int64_t first_channel, int64_t num_channels, bool* new_file = nullptr);

  // Makes block b (counted from 1) of file f current, with the data of
  // channels [first_channel, first_channel + num_channels) as advance_block
  // reads them (by default all). f equal to the number of files leaves the
  // reader at the end.
  bool skip_to_block(int64_t f, int64_t b, int64_t first_channel = 0, int64_t num_channels = 0);

  // Starts reading, on a thread of its own, the data the next block would
  // hold if it follows the current one in the same file with the same header
  // size; advance_block takes those bytes only when the block it reads has
  // them exactly, and otherwise reads as without it, failures included. Takes
  // a second buffer of the block's raw bytes. Nothing without a block just read.
  void read_ahead();

  // Closes the open file; the next read starts at file 0, block 0.
  void rewind();
  // With `keep` on, 8-bit data is left in the block as read (GuppiBlock::raw8)
  // instead of being unpacked into samples: for a reader of the bytes that
  // converts them itself. 2-bit data is unpacked either way.
  void keep_8bit_bytes(bool keep) { keep_8bit_ = keep; }

  int64_t get_block_index() const { return block_index_; } // headers read from the current file
  int64_t get_file_index() const { return file_index_; }
  int64_t get_file_position() const; // 0 with no open file
  std::string get_current_filename() const; // empty past the last file
  bool end_of_files() const;

 private:
  struct FileCloser {
    void operator()(FILE* f) const;
  };

  bool at_end_of_file() const;
  void seek_to(int64_t position, const char* failure);
  // Fills `bytes` from the open file's bytes at `position`; false when they are not all there.
  bool read_at(int64_t position, std::vector<uint8_t>& bytes);
  // Waits for the read ahead, if one runs; `ahead_` tells what it holds.
  void join_read_ahead();
  void unpack_8bit(size_t count);
  void unpack_2bit(size_t count);

  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<GuppiBlock> block_ptr_;
  std::unique_ptr<FILE, FileCloser> fp_;
  std::vector<std::filesystem::path> filenames_;
  std::vector<int64_t> file_sizes_; // -1 when the file could not be measured
  int64_t file_index_ = 0;
  int64_t block_index_ = 0;
  bool swap_iq_ = false;
  bool keep_8bit_ = false;
  std::vector<uint8_t> raw_; // one block's raw bytes, reused

  // Where the block after the one just read keeps the same bytes, if it is like it.
  struct AheadRange {
    int64_t file_index = -1;
    int64_t position = 0;
    size_t bytes = 0;
  };
  std::optional<AheadRange> next_;  // set by a data read, for read_ahead
  std::optional<AheadRange> ahead_; // what ahead_bytes_ holds, once joined
  std::vector<uint8_t> ahead_bytes_;
  std::thread ahead_thread_;
  bool ahead_ok_ = false; // written by ahead_thread_
};
