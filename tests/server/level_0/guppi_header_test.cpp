/*
 * Checks how a raw-file header made of 80-byte cards is read, validated and turned into sample
 * counts, times and channel frequencies. Most tests start from one valid set of cards, change a
 * few, write the result to a scratch file and run read_header on it. A refusal shows as false with
 * a log line, a number that cannot be converted as an exception, so the tests watch the log as
 * well as the result. The last two tests fill header fields by hand and need no file.
 */
#include "server/level_0/guppi_block.h"
#include "server/level_0/guppi_header.h"
#include "support/guppi_writer.h"
#include "support/log_capture.h"
#include "support/test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// These follow spdlog's numbering of levels, in which 1 is debug and 2 is info.
constexpr int kTrace = 0;
constexpr int kWarn = 3;
constexpr int kError = 4;

using Cards = std::vector<std::pair<std::string, std::string>>;

// 4 channels, 2 polarisations, 8 bits: 128 bits per sample, 256 samples in 4096 bytes.
Cards base_cards() {
  // The values agree with each other: a channel of 2.9296875 MHz gives a time bin of 1 / 2929687.5
  // s, about 3.41333e-07. Day 40587 is 1 January 1970 in Modified Julian Days, so the start is
  // Unix time 0. There are 12 cards, 13 with END, and the header size expected further down counts
  // on that.
  return {{"OBSFREQ", "1000"},   {"CHAN_BW", "2.9296875"}, {"OBSNCHAN", "4"},   {"NPOL", "2"},
          {"NBITS", "8"},        {"TBIN", "3.41333e-07"},   {"BLOCSIZE", "4096"}, {"DIRECTIO", "0"},
          {"STT_IMJD", "40587"}, {"STT_SMJD", "0"},         {"PKTIDX", "0"},      {"PKTSIZE", "4096"}};
}

// Replaces the value of a listed key (or appends it); a value of "-" drops the key.
Cards with(Cards cards, const Cards& changes) {
  // The list came in by value, so the caller's cards stay as they are. Changes apply in order, and
  // only the first card with the key is touched. Dropping a key that is not there does nothing.
  for (const auto& [key, value] : changes) {
    auto it = std::find_if(cards.begin(), cards.end(), [&](const auto& c) { return c.first == key; });
    if (value == "-") {
      if (it != cards.end()) cards.erase(it);
    } else if (it != cards.end()) {
      it->second = value;
    } else {
      cards.emplace_back(key, value);
    }
  }
  return cards;
}

// Raw cards go in as they stand, without the formatting of guppi_card, so that malformed lines can
// be tested. They come first, which means the reader meets them before the valid cards.
std::string header_bytes(const Cards& cards, const std::vector<std::string>& raw_cards = {}) {
  std::string h;
  for (const auto& raw : raw_cards) {
    std::string card = raw;
    // Pads to the fixed card width with spaces; a longer text would be cut to 80.
    card.resize(80, ' ');
    h += card;
  }
  for (const auto& [key, value] : cards) h += guppi_card(key, value);
  return h + guppi_end_card();
}

// unique_ptr calls its deleter only for a non-null pointer, so fclose does not get null when the
// open failed.
struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File open_file(const std::filesystem::path& path) {
  File f(fopen(path.c_str(), "rb"));
  if (!f) throw std::runtime_error("cannot open " + path.string());
  return f;
}

class GuppiHeaderTest : public ::testing::Test {
 protected:
  // Sets up the loggers before the test body, so a test can start capturing at once.
  void SetUp() override { ensure_loggers(); }

  // Writes the header and `data_bytes` zero bytes, then reads the header.
  bool read(const std::string& header, int64_t data_bytes, GuppiHeader& h, int64_t block_in_file = 0) {
    // The name is the same for each call. UnconvertibleNumberNamesItsCardAndFile builds this path
    // again for its expected message, so change both together.
    const auto path = dir / "h.raw";
    write_bytes(path, header + std::string(static_cast<size_t>(data_bytes), '\0'));
    auto f = open_file(path);
    return h.read_header(f.get(), block_in_file, path.string());
  }

  TempDir dir;
};

// The defaults describe the unchanged base header followed by one full block, so a row names only
// what differs. The ok flag defaults to false: a row that should be accepted has to say so.
struct HeaderCase {
  const char* name = "";
  Cards changes = {};
  std::vector<std::string> raw_cards = {};
  int64_t data_bytes = 4096;
  bool ok = false;
  int level = -1; // of `message`; -1: no message expected
  std::string message = {};
};

// Refused values name themselves in the message. NaN needs its own row, as each ordered comparison
// with it is false and a test such as "x <= 0" would let it pass. A missing frequency is reported
// as 0 in a fresh header. Unknown or ignored keys are logged but do not refuse the header, whereas
// a second equals sign with text behind it does.
TEST_F(GuppiHeaderTest, ValidationCasesGiveTheirTexts) {
  // The size rows, traced: 4100 bytes are 32800 bits, or 256.25 samples of 128 bits, and 4098
  // bytes are 256.125 samples. Both rows supply 8192 data bytes, so the file length is not what
  // fails. Packet 1 of 3 bytes starts at bit 24, which 128 does not divide. Packet 2^62 of 4 bytes
  // would start at byte 2^64, beyond 64 bits.
  const HeaderCase cases[] = {
      {.name = "valid", .ok = true},
      {.name = "zero frequency", .changes = {{"OBSFREQ", "0"}}, .ok = false, .level = kError,
       .message = "Invalid center frequency 0"},
      {.name = "negative frequency", .changes = {{"OBSFREQ", "-5"}}, .ok = false, .level = kError,
       .message = "Invalid center frequency -5"},
      {.name = "NaN frequency", .changes = {{"OBSFREQ", "nan"}}, .ok = false, .level = kError,
       .message = "Invalid center frequency nan"},
      {.name = "missing frequency", .changes = {{"OBSFREQ", "-"}}, .ok = false, .level = kError,
       .message = "Invalid center frequency 0"},
      {.name = "zero bandwidth", .changes = {{"CHAN_BW", "0"}}, .ok = false, .level = kError,
       .message = "Invalid channel bandwidth 0"},
      {.name = "no channels", .changes = {{"OBSNCHAN", "0"}}, .ok = false, .level = kError,
       .message = "Invalid number of channels 0"},
      {.name = "no polarisations", .changes = {{"NPOL", "0"}}, .ok = false, .level = kError,
       .message = "Invalid number of polarizations 0"},
      {.name = "16 bits", .changes = {{"NBITS", "16"}}, .ok = false, .level = kError,
       .message = "Invalid number of bits per sample 16"},
      {.name = "zero time bin", .changes = {{"TBIN", "0"}}, .ok = false, .level = kError,
       .message = "Invalid time bin 0"},
      // Block size: positive, whole samples of every channel, inside the file.
      {.name = "zero block size", .changes = {{"BLOCSIZE", "0"}}, .ok = false, .level = kError,
       .message = "Invalid block size 0"},
      {.name = "negative block size", .changes = {{"BLOCSIZE", "-4096"}}, .ok = false, .level = kError,
       .message = "Invalid block size -4096"},
      {.name = "block past the end", .changes = {{"BLOCSIZE", "8192"}}, .ok = false, .level = kError,
       .message = "Invalid block size 8192"},
      {.name = "truncated block", .data_bytes = 4095, .ok = false, .level = kError,
       .message = "Invalid block size 4096"},
      {.name = "absurd block size", .changes = {{"BLOCSIZE", "9223372036854775807"}}, .ok = false,
       .level = kError, .message = "Invalid block size 9223372036854775807"},
      {.name = "partial sample", .changes = {{"BLOCSIZE", "4100"}}, .data_bytes = 8192, .ok = false,
       .level = kError, .message = "Invalid block size 4100"},
      {.name = "partial channel", .changes = {{"BLOCSIZE", "4098"}}, .data_bytes = 8192, .ok = false,
       .level = kError, .message = "Invalid block size 4098"},
      {.name = "block smaller than the file", .changes = {{"BLOCSIZE", "2048"}}, .ok = true},
      {.name = "packet off the sample grid", .changes = {{"PKTIDX", "1"}, {"PKTSIZE", "3"}}, .ok = false,
       .level = kError, .message = "start_bit not divisible by bits_per_channel_sample: 24 vs 128"},
      {.name = "packet position overflow", .changes = {{"PKTIDX", "4611686018427387904"}, {"PKTSIZE", "4"}},
       .ok = false, .level = kError, .message = "Invalid packet position 4611686018427387904 x 4"},
      {.name = "start day overflow", .changes = {{"STT_IMJD", "9223372036854775807"}}, .ok = false,
       .level = kError, .message = "Invalid start time 9223372036854775807 0"},
      // Card syntax.
      {.name = "second equals sign", .raw_cards = {"KEY = a=b"}, .ok = false, .level = kWarn,
       .message = "Unexpected line format"},
      {.name = "trailing equals sign", .raw_cards = {"KEY = a="}, .ok = true, .level = kWarn,
       .message = "Unknown key KEY"},
      {.name = "card without equals sign", .raw_cards = {"COMMENT x"}, .ok = true, .level = kWarn,
       .message = "Unknown key COMMENT x"},
      {.name = "blank card", .raw_cards = {""}, .ok = true, .level = kTrace, .message = "Ignoring key "},
      {.name = "ignored key", .raw_cards = {"DAQCTRL = 'start'"}, .ok = true, .level = kTrace,
       .message = "Ignoring key DAQCTRL"},
      {.name = "part of an ignored key", .raw_cards = {"SCALE = 1.0"}, .ok = true, .level = kTrace,
       .message = "Ignoring key SCALE"},
      {.name = "unknown key", .raw_cards = {"FOO = 1"}, .ok = true, .level = kWarn, .message = "Unknown key FOO"},
      {.name = "lower-case key", .raw_cards = {"obsfreq = 1"}, .ok = true, .level = kWarn,
       .message = "Unknown key obsfreq"},
  };
  for (const auto& c : cases) {
    // Capture and header are new for each row. The header matters because a reused one keeps
    // earlier values, which would hide a missing card.
    LogCapture log({"GupHead"});
    GuppiHeader h;
    // Block number 5 is neither the default 0 nor derived from the file, so finding it in the
    // header below proves that the argument was stored.
    const bool ok = read(header_bytes(with(base_cards(), c.changes), c.raw_cards), c.data_bytes, h, 5);
    EXPECT_EQ(ok, c.ok) << c.name << "\n" << log.dump();
    if (c.level >= 0) {
      EXPECT_TRUE(log.has(c.level, c.message)) << c.name << "\n" << log.dump();
    }
    if (c.ok) {
      EXPECT_EQ(h.block_in_file, 5) << c.name;
      EXPECT_TRUE(log.has(kTrace, "Valid header")) << c.name;
      // An accepted header may still log unknown or ignored keys, but no line may speak of an
      // invalid value.
      EXPECT_FALSE(log.mentions("Invalid")) << c.name << "\n" << log.dump();
    }
  }
}

TEST_F(GuppiHeaderTest, ValuesAreConvertedAndDerived) {
  // Each row changes the base cards and then inspects the parsed header through its own function,
  // which runs only after a successful read.
  struct ValueCase {
    const char* name;
    Cards changes;
    std::vector<std::string> raw_cards;
    std::function<void(const GuppiHeader&)> check;
  };
  const ValueCase cases[] = {
      {"quoted text is trimmed", {{"SRC_NAME", "'B0329+54  '"}}, {},
       [](const GuppiHeader& h) { EXPECT_EQ(h.SRC_NAME, "B0329+54"); }},
      {"two quotes are an empty text", {{"PROJID", "''"}}, {},
       [](const GuppiHeader& h) { EXPECT_EQ(h.PROJID, ""); }},
      {"one quote stays", {{"OBSERVER", "'"}}, {}, [](const GuppiHeader& h) { EXPECT_EQ(h.OBSERVER, "'"); }},
      {"text fields", {{"TELESCOP", "'GBT'"}, {"OBS_MODE", "RAW"}, {"PKTFMT", "'1SFA'"}}, {},
       [](const GuppiHeader& h) {
         // Quotes around a text are optional: RAW comes without them and GBT with them, and both
         // arrive bare.
         EXPECT_EQ(h.TELESCOP, "GBT");
         EXPECT_EQ(h.OBS_MODE, "RAW");
         EXPECT_EQ(h.PKTFMT, "1SFA");
       }},
      {"NPOL 4 counts two", {{"NPOL", "4"}}, {}, [](const GuppiHeader& h) { EXPECT_EQ(h.NPOL, 2); }},
      {"NPOL 3 counts two", {{"NPOL", "3"}}, {}, [](const GuppiHeader& h) { EXPECT_EQ(h.NPOL, 2); }},
      {"numeric prefix converts", {{"NBITS", "8bits"}}, {}, [](const GuppiHeader& h) { EXPECT_EQ(h.NBITS, 8); }},
      {"pointing values", {{"AZ", "123.5"}, {"ZA", "10.25"}, {"RA", "52.5"}, {"DEC", "-1.5"}, {"BMAJ", "0.1"},
                           {"BMIN", "0.05"}}, {},
       [](const GuppiHeader& h) {
         EXPECT_FLOAT_EQ(h.AZ, 123.5f);
         EXPECT_FLOAT_EQ(h.ZA, 10.25f);
         EXPECT_FLOAT_EQ(h.RA, 52.5f);
         EXPECT_FLOAT_EQ(h.DEC, -1.5f);
         // 0.1 has no exact binary form, so the comparison allows for float rounding.
         EXPECT_FLOAT_EQ(h.BMAJ, 0.1f);
         EXPECT_FLOAT_EQ(h.BMIN, 0.05f);
       }},
      {"scan counters", {{"SCANLEN", "300"}, {"SCAN", "7"}, {"SCANREM", "12"}, {"NPKT", "16"}}, {},
       [](const GuppiHeader& h) {
         EXPECT_EQ(h.SCANLEN, 300);
         EXPECT_EQ(h.SCAN, 7);
         EXPECT_EQ(h.SCANREM, 12);
         EXPECT_EQ(h.NPKT, 16);
       }},
      // 64 channels of -2.9296875 MHz: 2048 bits per sample, so 8 MiB hold 32768 samples.
      {"descending channel timing",
       {{"CHAN_BW", "-2.9296875"}, {"OBSNCHAN", "64"}, {"BLOCSIZE", "8192"}, {"STT_SMJD", "3"}}, {},
       [](const GuppiHeader& h) {
         // The rate is positive although the bandwidth is negative: the sign gives the direction
         // of the channels, and its size of 2.9296875 MHz gives 2929687.5 samples per second.
         EXPECT_DOUBLE_EQ(h.sample_rate, 2929687.5);
         EXPECT_DOUBLE_EQ(h.time_bin, 1 / 2929687.5);
         // 64 channels x 2 polarisations x 2 parts x 8 bits are 2048 bits per sample. The 8192
         // bytes of this row are 65536 bits, hence 32 samples.
         EXPECT_EQ(h.samples_per_block, 8192 * 8 / 2048);
         EXPECT_EQ(h.unix_start_sec, 3);
       }},
      {"epoch start", {}, {}, [](const GuppiHeader& h) {
         EXPECT_EQ(h.unix_start_sec, 0);
         EXPECT_EQ(h.start_sample, 0);
         EXPECT_EQ(h.block_start_time, PrecTime());
         EXPECT_EQ(h.header_start, 0);
         // Twelve base cards and END, 1040 bytes. DIRECTIO is 0, so no padding follows and the
         // data start right there.
         EXPECT_EQ(h.header_size, 13 * 80);
         EXPECT_EQ(h.data_start, 13 * 80);
       }},
      {"packets place the block", {{"STT_IMJD", "40588"}, {"STT_SMJD", "10"}, {"PKTIDX", "3"}, {"PKTSIZE", "1024"}},
       {}, [](const GuppiHeader& h) {
         // Day 40588 is one day after the Unix epoch, so 86400 seconds plus the 10 from STT_SMJD.
         EXPECT_EQ(h.unix_start_sec, 86400 + 10);
         // Three packets of 1024 bytes come before this block: 24576 bits, or 192 samples of 128
         // bits.
         EXPECT_EQ(h.start_sample, 3 * 1024 * 8 / 128);
         EXPECT_EQ(h.block_start_time, PrecTime(86410, 192 / 2929687.5));
         // The index counts from the start of the block, so sample 100 is number 192 + 100 = 292
         // since the start second. An index may be negative: -192 leads back to the second itself.
         EXPECT_EQ(h.get_sample_time(100), PrecTime(86410, 292 / 2929687.5));
         EXPECT_EQ(h.get_sample_time(-192), PrecTime(86410, 0.0));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuppiHeader h;
    // 8192 data bytes are enough for the largest BLOCSIZE in the table. The check is fatal, since
    // the fields of a refused header would tell nothing.
    ASSERT_TRUE(read(header_bytes(with(base_cards(), c.changes), c.raw_cards), 8192, h));
    c.check(h);
  }
}

// Text that cannot become a number throws, unlike a number that breaks a rule, which makes
// read_header return false. "abc" and "x1400" have no number at their start, while "8bits" in the
// test above converts to 8. The long digit rows exceed 64 bits, 4000000000 exceeds the 32-bit
// maximum of 2147483647, and 1e999 is beyond the floating-point range. The control character is
// shown escaped in the message.
TEST_F(GuppiHeaderTest, UnconvertibleNumberNamesItsCardAndFile) {
  struct Case {
    const char* key;
    const char* value;
    const char* shown;  // as the message prints it
  };
  const Case cases[] = {
      {"NBITS", "abc", "abc"},
      {"BLOCSIZE", "99999999999999999999", "99999999999999999999"},
      {"OBSNCHAN", "-99999999999999999999", "-99999999999999999999"},
      {"NPOL", "4000000000", "4000000000"},
      {"DIRECTIO", "yes", "yes"},
      {"OBSFREQ", "x1400", "x1400"},
      {"AZ", "1e999", "1e999"},
      {"TBIN", "\x01", "\\x01"},
  };
  const std::string path = (dir / "h.raw").string();
  for (const auto& c : cases) {
    LogCapture log({"GupHead"});
    GuppiHeader h;
    try {
      read(header_bytes(with(base_cards(), {{c.key, c.value}})), 4096, h);
      ADD_FAILURE() << c.key << " " << c.value << ": no throw";
    } catch (const std::runtime_error& e) {
      const std::string expected = fmt::format("Invalid value {} for {} in {}", c.shown, c.key, path);
      EXPECT_EQ(std::string(e.what()), expected);
      // The same text must be in the log and in the exception.
      EXPECT_TRUE(log.has(kError, expected)) << log.dump();
    }
  }
}

// With DIRECTIO set, the data begin at the next multiple of 512. The position counts from the
// start of the file, not of the header: 6480 goes up to 6656 = 13 x 512, 176 + 6480 is 6656
// already and gets no padding, and 200 + 6480 = 6680 goes up to 7168 = 14 x 512.
TEST_F(GuppiHeaderTest, DirectIoAlignsTheData) {
  // 80 cards plus END end at 6480; with 176 bytes before the header they end at 6656.
  Cards cards = with(base_cards(), {{"DIRECTIO", "1"}});
  std::vector<std::string> filler;
  // Fills the 12 base cards up to 80 with a card the reader accepts. END makes 81, and 81 x 80 is
  // 6480.
  for (size_t i = cards.size(); i < 80; ++i) filler.push_back("DATADIR = '/tmp'");
  const std::string header = header_bytes(cards, filler);
  // The expected offsets below hold for this length only, so a different one ends the test here.
  ASSERT_EQ(header.size(), 6480u);

  struct AlignCase {
    int64_t header_start;
    int64_t data_start;
  };
  for (const AlignCase c : {AlignCase{0, 6656}, AlignCase{176, 6656}, AlignCase{200, 7168}}) {
    const auto path = dir / "aligned.raw";
    write_bytes(path, std::string(static_cast<size_t>(c.header_start), ' ') + header + std::string(8192, '\0'));
    auto f = open_file(path);
    // read_header starts at the current position of the file, so the caller has to move past the
    // leading bytes first.
    ASSERT_EQ(fseek(f.get(), static_cast<long>(c.header_start), SEEK_SET), 0);
    GuppiHeader h;
    ASSERT_TRUE(h.read_header(f.get(), 0)) << c.header_start;
    EXPECT_EQ(h.header_start, c.header_start);
    EXPECT_EQ(h.data_start, c.data_start) << c.header_start;
    // The size includes the padding: 6656, 6480 and 6968 for the three rows.
    EXPECT_EQ(h.header_size, c.data_start - c.header_start);
  }
}

// One header object reads both headers in turn. Cards absent from the second, here OBSFREQ,
// SRC_NAME and AZ, keep the values of the first, although a missing OBSFREQ is refused in a fresh
// object.
TEST_F(GuppiHeaderTest, LaterHeadersKeepValuesTheyDoNotRepeat) {
  const std::string first = header_bytes(with(base_cards(), {{"SRC_NAME", "'first'"}, {"AZ", "12"}}));
  const std::string second = header_bytes(with(base_cards(), {{"OBSFREQ", "-"}, {"SRC_NAME", "-"}, {"AZ", "-"},
                                                              {"PKTIDX", "1"}}));
  const auto path = dir / "two.raw";
  write_bytes(path, first + std::string(4096, '\0') + second + std::string(4096, '\0'));
  auto f = open_file(path);
  GuppiHeader h;
  ASSERT_TRUE(h.read_header(f.get(), 0));
  // The next header lies behind the data of this block, and it is the caller who moves there.
  ASSERT_EQ(fseek(f.get(), static_cast<long>(h.data_start + h.BLOCSIZE), SEEK_SET), 0);
  ASSERT_TRUE(h.read_header(f.get(), 1));
  EXPECT_EQ(h.OBSFREQ, 1000.0);
  EXPECT_EQ(h.SRC_NAME, "first");
  EXPECT_FLOAT_EQ(h.AZ, 12.0f);
  // Packet 1 of 4096 bytes starts at bit 32768, which is sample 256, so this value was computed
  // anew and not kept.
  EXPECT_EQ(h.start_sample, 256);
  EXPECT_EQ(h.block_in_file, 1);
  // The first header has 14 cards and END, 1200 bytes. With its 4096 data bytes the second header
  // starts at 5296.
  EXPECT_EQ(h.header_start, static_cast<int64_t>(first.size()) + 4096);
}

// The result is false in each case here, and the log tells them apart. A file that ends where a
// header would begin is a normal end, logged at level 1, debug. Once bytes of a header have been
// read, running out is an error, be it inside a card (50 bytes) or after two whole cards (160
// bytes).
TEST_F(GuppiHeaderTest, EndOfFileAndTruncatedHeaders) {
  struct EndCase {
    const char* name;
    std::string bytes;
    int level;
    const char* message;
  };
  const std::string full = header_bytes(base_cards());
  const EndCase cases[] = {
      {"empty file", "", 1, "EOF"},
      {"partial card", full.substr(0, 50), kError, "Failed to read 80 bytes of header"},
      {"header without END", full.substr(0, 160), kError, "Failed to read 80 bytes of header"},
  };
  for (const auto& c : cases) {
    LogCapture log({"GupHead"});
    const auto path = dir / "end.raw";
    write_bytes(path, c.bytes);
    auto f = open_file(path);
    GuppiHeader h;
    EXPECT_FALSE(h.read_header(f.get(), 0)) << c.name;
    EXPECT_TRUE(log.has(c.level, c.message)) << c.name << "\n" << log.dump();
  }
  LogCapture log({"GupHead"});
  GuppiHeader h;
  // A null file must be refused with a log line before anything is read from it.
  EXPECT_FALSE(h.read_header(nullptr, 0));
  EXPECT_TRUE(log.has(kError, "input file not open!"));
}

// Header bytes come from the file and may hold control characters that a terminal would act on, so
// they must appear as visible \xNN text in the log.
TEST_F(GuppiHeaderTest, HeaderBytesAreEscapedInLogLines) {
  LogCapture log({"GupHead"});
  // The hex escapes end where they should because neither '[' nor 'y' is a hex digit. Put in a
  // letter from a to f there and the compiler would read a different character.
  std::string card = "EVIL\x1b[2J = 'x\x07y'";
  GuppiHeader h;
  // The odd key is merely unknown, so the header is still accepted and its card goes through the
  // trace lines as well.
  ASSERT_TRUE(read(header_bytes(base_cards(), {card}), 4096, h));
  EXPECT_TRUE(log.has(kWarn, "Unknown key EVIL\\x1B[2J")) << log.dump();
  EXPECT_TRUE(log.mentions("Read 80 bytes of header: EVIL\\x1B[2J = 'x\\x07y'")) << log.dump();
  EXPECT_TRUE(log.has(kTrace, "key: EVIL\\x1B[2J, value: x\\x07y")) << log.dump();
  for (const auto& line : log.lines()) {
    // Printable ASCII is 0x20 to 0x7E, so escape, bell, line feed and bytes from 0x7F up would
    // fail here.
    for (unsigned char ch : line.text) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << line.text;
  }
  // The explicit length of 4 keeps the zero byte and what follows it; without it the string would
  // end after 'a'.
  EXPECT_EQ(escape_header_text(std::string("a\0b\xff", 4)), "a\\x00b\\xFF");
}

// Here s is -1 for an inverted block and 1 otherwise. With 8 channels of 1 MHz around 1000 the
// first lies at 1000 - 7 / 2 = 996.5 and the last 7 MHz higher at 1003.5. Inverting the block or a
// negative CHAN_BW swaps the two ends. With 64 channels the half width is 63 / 2 = 31.5 channels.
TEST_F(GuppiHeaderTest, ChannelFrequenciesFollowTheirOwnHeader) {
  struct FreqCase {
    double obsfreq;
    double chan_bw;
    int64_t channels;
    bool inverted;
    double first;
    double last;
  };
  // OBSFREQ - (OBSNCHAN - 1) * s * CHAN_BW / 2 + n * s * CHAN_BW
  const FreqCase cases[] = {
      {1000, 1, 8, false, 996.5, 1003.5},
      {1000, 1, 8, true, 1003.5, 996.5},
      {1000, -1, 8, false, 1003.5, 996.5},
      {1500, 2.9296875, 64, false, 1500 - 31.5 * 2.9296875, 1500 + 31.5 * 2.9296875},
  };
  for (const auto& c : cases) {
    // The inversion belongs to the block, the other three values to its header, which is filled in
    // directly without reading a file.
    GuppiBlock block(c.inverted);
    block.header.OBSFREQ = c.obsfreq;
    block.header.CHAN_BW = c.chan_bw;
    block.header.OBSNCHAN = c.channels;
    EXPECT_DOUBLE_EQ(block.get_channel_frequency(0), c.first) << c.obsfreq << " " << c.inverted;
    EXPECT_DOUBLE_EQ(block.get_channel_frequency(c.channels - 1), c.last) << c.obsfreq << " " << c.inverted;
  }
}

// Converts a sample number counted from the start of a's block into one counted from the start of
// b's. The starts differ by 100 - 40 = 60 samples and by 12 - 10 = 2 seconds. At 1000.5 samples
// per second those are exactly 2001 samples, so sample 5 becomes 2066.
TEST_F(GuppiHeaderTest, SampleIndexInAnotherHeader) {
  GuppiHeader a;
  GuppiHeader b;
  a.sample_rate = b.sample_rate = 1000.5;
  a.unix_start_sec = 12;
  b.unix_start_sec = 10;
  a.start_sample = 100;
  b.start_sample = 40;
  // 5 + 60 + round_half_up(2 * 1000.5)
  EXPECT_EQ(a.get_sample_index_in(b, 5), 5 + 60 + 2001);
}

}  // namespace
