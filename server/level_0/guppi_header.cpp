/*
 * Turns the text cards at a stream's position into typed fields, then checks them and derives the
 * data layout and sample clock. read_header loops over the cards, store_card converts the known
 * keys, and the END card hands over to validate. The stream is left just after END, not at
 * data_start, so the caller has to seek. Fields are not cleared between calls: a card absent from
 * one block keeps the value of the block before, and a failed read may leave some fields already
 * changed.
 */
#include "server/level_0/guppi_header.h"

#include "common/loggers.h"
#include "common/trace_enabled.h"

#include <cmath>
#include <cstring>
#include <string_view>
#include <stdexcept>
#include <sys/stat.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace {

// Keys that real headers carry and this system does not need. Matched as a
// plain substring, so parts of these names (and the empty key) are ignored too.
constexpr std::string_view kIgnoredKeys =
    "BACKEND|FD_POLN|TRK_MODE|DACPULSE|DACSTATE|BANKNAME|TFOLD|DS_FREQ|DS_TIME|FFTLEN|NBIN|SCALE0|"
    "SCALE1|SCALE2|SCALE3|DATAHOST|POL_TYPE|BANKNUM|ONLY_I|CAL_DCYC|ACC_LEN|CAL_MODE|OVERLAP|CAL_FREQ|"
    "DATADIR|PFB_OVER|PARFILE|OBSBW|BINDHOST|BASE_BW|CHAN_DM|BANDNUM|PKTSTOP|SCANNUM|NETSTAT|DISKSTAT|"
    "DROPAVG|DROPTOT|DROPBLK|STTVALID|NETBUFST|STT_OFFS|NDROP|DATAPORT|OFFSET0|OFFSET1|OFFSET2|OFFSET3|"
    "DAQPULSE|DAQSTATE|DAQCTRL|LST|DEC_STR|RA_STR|FRONTEND|NRCVR|";

// 40587 is the Modified Julian Date of 1970-01-01.
constexpr int64_t kUnixEpochMjd = 40587;
constexpr int64_t kDirectIoAlign = 512;

// Codes 9 to 13 are tab, line feed, vertical tab, form feed and carriage return; the test does not
// depend on the locale.
bool is_trim_char(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Returns a copy, which lets read_header assign the result to the very string being viewed. Text
// of blanks alone gives an empty string.
std::string trim(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && is_trim_char(s[b])) ++b;
  while (e > b && is_trim_char(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

std::string escape_header_text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes from 0x80 up print as two hex digits and not as negative numbers. Byte
  // 0x1B becomes \x1B; a backslash in the text is not escaped itself.
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) {
      out += fmt::format("\\x{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

GuppiHeader::GuppiHeader() : logger_(named_logger("GupHead")) { logger_->debug("constructor"); }

bool GuppiHeader::read_header(FILE* file, int64_t block_in_file_arg, const std::string& source) {
  if (!file) {
    logger_->error("input file not open!");
    return false;
  }
  header_start = ftello(file);
  const bool trace = trace_enabled(*logger_);
  for (int64_t cards = 0;; ++cards) {
    const size_t n = fread(card_, 1, 80, file);
    card_[80] = '\0';
    if (n < 80) {
      // A file ending exactly between blocks is the normal end; anything
      // shorter than a whole header is a truncated file.
      if (n == 0 && cards == 0 && feof(file)) {
        logger_->debug("EOF");
      } else {
        logger_->error("Failed to read 80 bytes of header");
      }
      return false;
    }
    // Text ends at the first NUL or after 80 bytes, whichever comes first.
    const std::string text(card_, strnlen(card_, 80));
    if (trace) logger_->trace("Read 80 bytes of header: {}", escape_header_text(text));

    // Tested on the untrimmed card: anything that begins with END closes the header, while END
    // after a blank does not.
    if (text.compare(0, 3, "END") == 0) {
      if (trace) logger_->trace("Found END");
      const bool ok = validate(file);
      if (ok) block_in_file = block_in_file_arg;
      return ok;
    }

    const std::string line = trim(text);
    std::string key;
    std::string value;
    const size_t eq = line.find('=');
    // A card without '=' is all key with an empty value. A numeric key then fails to convert and
    // throws; a text key stores the empty string.
    if (eq == std::string::npos) {
      key = line;
    } else {
      const size_t eq2 = line.find('=', eq + 1);
      // A second '=' is tolerated only as the last character: "A = 5 =" gives 5, while "A = 5 = 6"
      // rejects the whole header.
      if (eq2 != std::string::npos && eq2 + 1 < line.size()) {
        logger_->warn("Unexpected line format");
        return false;
      }
      key = trim(std::string_view(line).substr(0, eq));
      value = trim(std::string_view(line).substr(eq + 1, eq2 == std::string::npos ? std::string::npos : eq2 - eq - 1));
    }
    // The size test keeps a lone quote from counting as both ends. Blanks padded inside the quotes
    // go too: "'ABC   '" becomes ABC.
    if (value.size() > 1 && value.front() == '\'' && value.back() == '\'') {
      value = trim(std::string_view(value).substr(1, value.size() - 2));
    }
    if (trace) logger_->trace("key: {}, value: {}", escape_header_text(key), escape_header_text(value));

    bool known = false;
    try {
      known = store_card(key, value);
    } catch (const std::logic_error&) {
      // std::invalid_argument and std::out_of_range of the conversions.
      const std::string message = fmt::format("Invalid value {} for {} in {}", escape_header_text(value),
                                              escape_header_text(key), source);
      logger_->error("{}", message);
      throw std::runtime_error(message);
    }
    if (!known) {
      if (kIgnoredKeys.find(key) != std::string_view::npos) {
        if (trace) logger_->trace("Ignoring key {}", escape_header_text(key));
      } else {
        logger_->warn("Unknown key {}", escape_header_text(key));
      }
    }
  }
}

// The conversions take the leading number and ignore what follows, so "8.5" read by stoll is 8.
// When a key is repeated, the last card wins.
bool GuppiHeader::store_card(const std::string& key, const std::string& v) {
  if (key == "AZ") AZ = std::stof(v);
  else if (key == "BMAJ") BMAJ = std::stof(v);
  else if (key == "BMIN") BMIN = std::stof(v);
  else if (key == "NBITS") NBITS = std::stoll(v);
  else if (key == "BLOCSIZE") BLOCSIZE = std::stoll(v);
  else if (key == "OBSFREQ") OBSFREQ = std::stod(v);
  else if (key == "CHAN_BW") CHAN_BW = std::stod(v);
  else if (key == "DEC") DEC = std::stof(v);
  else if (key == "DIRECTIO") DIRECTIO = std::stoi(v) != 0;
  else if (key == "STT_IMJD") STT_IMJD = std::stoll(v);
  else if (key == "STT_SMJD") STT_SMJD = std::stoll(v);
  else if (key == "OBSNCHAN") OBSNCHAN = std::stoll(v);
  else if (key == "NPKT") NPKT = std::stoll(v);
  else if (key == "NPOL") NPOL = std::min(std::stoi(v), 2); // 4 (full Stokes count) means two
  else if (key == "OBSERVER") OBSERVER = v;
  else if (key == "OBS_MODE") OBS_MODE = v;
  else if (key == "PKTIDX") PKTIDX = std::stoll(v);
  else if (key == "PKTFMT") PKTFMT = v;
  else if (key == "PKTSIZE") PKTSIZE = std::stoll(v);
  else if (key == "PROJID") PROJID = v;
  else if (key == "RA") RA = std::stof(v);
  else if (key == "TBIN") TBIN = std::stod(v);
  else if (key == "SCANLEN") SCANLEN = std::stoll(v);
  else if (key == "SCAN") SCAN = std::stoll(v);
  else if (key == "SCANREM") SCANREM = std::stoll(v);
  else if (key == "SRC_NAME") SRC_NAME = v;
  else if (key == "TELESCOP") TELESCOP = v;
  else if (key == "ZA") ZA = std::stof(v);
  else return false;
  return true;
}

bool GuppiHeader::fail(const std::string& message) const {
  logger_->error("{}", message);
  return false;
}

bool GuppiHeader::validate(FILE* file) {
  data_start = ftello(file);
  // Rounds up to the next multiple of 512: 6400 becomes 6656, while 6656 stays.
  if (DIRECTIO && data_start % kDirectIoAlign != 0) {
    data_start += kDirectIoAlign - data_start % kDirectIoAlign;
  }
  header_size = data_start - header_start;

  // NaN and infinities fail too: they would poison every derived time.
  if (!(OBSFREQ > 0) || !std::isfinite(OBSFREQ)) {
    return fail(fmt::format("Invalid center frequency {}", OBSFREQ));
  }
  if (CHAN_BW == 0 || !std::isfinite(CHAN_BW)) {
    return fail(fmt::format("Invalid channel bandwidth {}", CHAN_BW));
  }
  // These three must be known to be nonzero before they are used as divisors in the block size
  // test.
  if (OBSNCHAN <= 0) return fail(fmt::format("Invalid number of channels {}", OBSNCHAN));
  if (NPOL != 1 && NPOL != 2) return fail(fmt::format("Invalid number of polarizations {}", NPOL));
  if (NBITS != 2 && NBITS != 4 && NBITS != 8) {
    return fail(fmt::format("Invalid number of bits per sample {}", NBITS));
  }
  if (!(TBIN > 0) || !std::isfinite(TBIN)) return fail(fmt::format("Invalid time bin {}", TBIN));

  // The data must lie inside the file and hold whole samples of every channel:
  // otherwise a damaged or hostile header could send reads past the end, make
  // skips go backwards or ask for an absurd buffer.
  struct stat st {};
  const bool sized = fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
  const int64_t room = sized ? static_cast<int64_t>(st.st_size) - data_start : -1;
  // room is -1 for anything but a regular file, which fails every block size. With 64 channels, 2
  // polarisations and 8 bits, one time step takes 8 * 2 * 64 * 2 = 2048 bits, or 256 bytes, so
  // BLOCSIZE 1024000 holds 4000 samples per channel.
  if (BLOCSIZE <= 0 || BLOCSIZE > room || BLOCSIZE % OBSNCHAN != 0 ||
      (BLOCSIZE * 8) % (NBITS * NPOL * OBSNCHAN * 2) != 0) {
    return fail(fmt::format("Invalid block size {}", BLOCSIZE));
  }

  if (trace_enabled(*logger_)) logger_->trace("Valid header");
  const int64_t bits_per_channel_sample = NBITS * NPOL * OBSNCHAN * 2;
  // The clock comes from the channel width, not from TBIN, which is only checked. A CHAN_BW of
  // -2.5 gives 2500000 samples per second and a time_bin of 0.4 microseconds.
  sample_rate = std::fabs(CHAN_BW) * 1000000;
  samples_per_block = BLOCSIZE * 8 / bits_per_channel_sample;
  time_bin = 1 / sample_rate;

  int64_t days = 0;
  int64_t day_seconds = 0;
  // Day 40588 with STT_SMJD 10 gives 86410. Checked arithmetic is needed because the header values
  // may be any 64-bit number, and signed overflow is undefined.
  if (__builtin_sub_overflow(STT_IMJD, kUnixEpochMjd, &days) ||
      __builtin_mul_overflow(days, int64_t{86400}, &day_seconds) ||
      __builtin_add_overflow(day_seconds, STT_SMJD, &unix_start_sec)) {
    return fail(fmt::format("Invalid start time {} {}", STT_IMJD, STT_SMJD));
  }
  int64_t start_bit = 0;
  // The packet index counts PKTSIZE bytes each from the scan start: 1000 packets of 8192 bytes are
  // 65536000 bits, which at 2048 bits per time step is sample 32000.
  if (__builtin_mul_overflow(PKTIDX, PKTSIZE, &start_bit) ||
      __builtin_mul_overflow(start_bit, int64_t{8}, &start_bit)) {
    return fail(fmt::format("Invalid packet position {} x {}", PKTIDX, PKTSIZE));
  }
  // A remainder would put the start of the block in the middle of a time step.
  if (start_bit % bits_per_channel_sample != 0) {
    return fail(fmt::format("start_bit not divisible by bits_per_channel_sample: {} vs {}", start_bit,
                            bits_per_channel_sample));
  }
  start_sample = start_bit / bits_per_channel_sample;
  // Whole seconds and offset are passed apart; near 1.6e9 a double moves in steps of about 0.24
  // microseconds, too coarse for their sum.
  block_start_time = PrecTime(unix_start_sec, static_cast<double>(start_sample) / sample_rate);
  return true;
}

PrecTime GuppiHeader::get_sample_time(int64_t n) const {
  // Before any valid header there is no sample clock.
  if (!(sample_rate > 0)) return PrecTime(unix_start_sec, 0.0);
  return PrecTime(unix_start_sec, static_cast<double>(start_sample + n) / sample_rate);
}

// Within one scan only the start samples differ: sample 5 of a block starting at 32000 is sample
// 4005 of one starting at 28000. Different scan starts add their distance in seconds times this
// header's rate, rounded to the nearest sample, so both headers need the same sample rate.
int64_t GuppiHeader::get_sample_index_in(const GuppiHeader& other, int64_t n) const {
  const double seconds = static_cast<double>(unix_start_sec - other.unix_start_sec) * sample_rate;
  return n + (start_sample - other.start_sample) + static_cast<int64_t>(std::floor(seconds + 0.5));
}
