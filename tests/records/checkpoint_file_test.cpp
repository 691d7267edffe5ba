/*
 * Tests saving and loading of encrypted checkpoint files, on real files in temporary directories.
 * A save takes a finished FlatBuffers builder, encrypts it, writes it to a ".tmp" file beside the
 * target and renames that into place; a load reads, decrypts and verifies, then returns a root
 * that points into the caller's buffer. Failures come in two kinds, and the tests keep them apart:
 * a null return with a warning for absent, empty, short or unverifiable files, and an exception
 * when decryption or a save fails. The log is checked too, both for what it must say and for what
 * it must not contain.
 */
#include "records/checkpoint_file.h"

#include <flatbuffers/flatbuffers.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <stdexcept>

#include "common/hash.h"
#include "records/collection_file.h"
#include "records/data_files.h"
#include "records/schemas/checkpoint_generated.h"
#include "records/sdc_metadata.h"
#include "store_test_helpers.h"

namespace fs = std::filesystem;

namespace {

// Each call gives a separate object with the same key, IV and basename, so a test can spoil one
// copy and still reach the same file with the other.
std::shared_ptr<SDCMetadata> keyed_descriptor() {
  auto sdc = std::make_shared<SDCMetadata>(std::vector<IQFile>{IQFile("g.raw", "0cc175b9c0f1b6a831c399e269772661")},
                                           false, false, false, 0, 1.0, 1.0, 1024, 512, TileSize{1024, 1024});
  sdc->encryptionKey = kTestKey;
  sdc->encryptionIv = kTestIv;
  return sdc;
}

// The builder owns the finished bytes and is moved out to the caller, so no separate buffer has to
// be kept alive.
flatbuffers::FlatBufferBuilder simple_checkpoint(CheckpointStage stage) {
  flatbuffers::FlatBufferBuilder fbb(1024);
  fbb.Finish(CreateCheckpointTable(fbb, stage));
  return fbb;
}

flatbuffers::FlatBufferBuilder merge_checkpoint(bool complete, const std::string& sdm) {
  flatbuffers::FlatBufferBuilder fbb(1024);
  // FlatBuffers can't nest: strings must be finished before the table that refers to them, and the
  // merge table before the root.
  const auto s = fbb.CreateString(sdm);
  const auto i = fbb.CreateString("");
  const auto merge = CreateMergeCheckpointTable(fbb, complete, s, i);
  // The 0 is a null offset, which leaves the field before merge out of the table.
  fbb.Finish(CreateCheckpointTable(fbb, CheckpointStage::Merge, 0, merge));
  return fbb;
}

// Tells whether a field is really stored, which its accessor hides by returning the default for an
// absent one. The cast is needed because generated tables inherit from flatbuffers::Table
// privately.
bool has_field(const CheckpointTable* table, flatbuffers::voffset_t field) {
  return reinterpret_cast<const flatbuffers::Table*>(table)->CheckField(field);
}

}  // namespace

TEST(CheckpointFile, PrepStageRoundTripsAsMinusTwo) {
  TempDir dir;
  CapturingLogger log;
  const auto sdc = keyed_descriptor();
  const std::string prep = (dir / "prep").string();
  const auto fbb = simple_checkpoint(CheckpointStage::PrepSdc);
  save_checkpoint_file(prep, sdc, fbb, log.get());
  const std::string path = chk_file_path(prep, sdc->basename);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  // CBC padding adds 1 to 16 bytes, a whole block when the length is already a multiple of 16: 40
  // bytes become 48, and 48 become 64.
  EXPECT_EQ(fs::file_size(path), (fbb.GetSize() / 16 + 1) * 16);

  // The file is exactly the openssl encryption of the buffer.
  const auto plain = openssl_decrypt(path, dir / "plain.bin");
  EXPECT_EQ(plain, std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()));
  TempDir json_dir;
  EXPECT_NE(flatc_json(json_dir, "checkpoint.fbs", plain).find("\"stage\": \"PrepSdc\""), std::string::npos);

  std::vector<uint8_t> buffer;
  const CheckpointTable* root = load_checkpoint_file(prep, sdc, buffer, log.get());
  ASSERT_NE(root, nullptr) << log.text();
  EXPECT_EQ(root->stage(), CheckpointStage::PrepSdc);
  // Pins the number as well as the name, since the number is what the file holds; renumbering the
  // enum would change the meaning of existing checkpoints.
  EXPECT_EQ(static_cast<int8_t>(root->stage()), -2);
  EXPECT_EQ(root->level0(), nullptr);
  EXPECT_TRUE(log.contains("trace Decrypting checkpoint file " + path));
  // The key and IV must not reach the log, not even at trace level.
  EXPECT_EQ(log.text().find(kTestKeyHex), std::string::npos);
  EXPECT_EQ(log.text().find(kTestIvHex), std::string::npos);
}

TEST(CheckpointFile, StageZeroIsStoredByOmissionAndSavesReplaceTheFile) {
  TempDir dir;
  CapturingLogger log;
  const auto sdc = keyed_descriptor();
  save_checkpoint_file(dir.path().string(), sdc, simple_checkpoint(CheckpointStage::Level0), log.get());
  std::vector<uint8_t> buffer;
  const CheckpointTable* root = load_checkpoint_file(dir.path().string(), sdc, buffer, log.get());
  ASSERT_NE(root, nullptr);
  // FlatBuffers leaves out a scalar equal to its default, so a reader must take an absent stage as
  // Level0 and not as an error.
  EXPECT_FALSE(has_field(root, CheckpointTable::VT_STAGE));
  EXPECT_EQ(root->stage(), CheckpointStage::Level0);

  save_checkpoint_file(dir.path().string(), sdc, merge_checkpoint(true, std::string(64, 'e')), log.get());
  // Loading into the same buffer invalidates the earlier root, so root has to be assigned again
  // before it is used.
  root = load_checkpoint_file(dir.path().string(), sdc, buffer, log.get());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->stage(), CheckpointStage::Merge);
  ASSERT_NE(root->merge(), nullptr);
  EXPECT_TRUE(root->merge()->merge_complete());
  EXPECT_EQ(root->merge()->fragment_sdm_hash()->str(), std::string(64, 'e'));
  // An empty string is still stored as a field, so the accessor gives a non-null pointer and str()
  // may be called on it.
  EXPECT_EQ(root->merge()->fragment_iqm_hash()->str(), "");
}

TEST(CheckpointFile, MissingEmptyShortAndUnverifiableFiles) {
  TempDir dir;
  CapturingLogger log;
  const auto sdc = keyed_descriptor();
  const std::string directory = dir.path().string();
  const std::string path = chk_file_path(directory, sdc->basename);
  std::vector<uint8_t> buffer;

  EXPECT_EQ(load_checkpoint_file(directory, sdc, buffer, log.get()), nullptr);
  EXPECT_TRUE(log.contains("warning Checkpoint file " + path + " does not exist"));

  write_bytes(path, {});
  EXPECT_EQ(load_checkpoint_file(directory, sdc, buffer, log.get()), nullptr);
  EXPECT_TRUE(log.contains("warning File " + path + " is empty"));

  // Plain texts that decrypt but are not checkpoints.
  const std::vector<uint8_t> pastEnd = {0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Three bytes are too few for the four-byte root offset, zeros give an offset of 0, and pastEnd
  // gives 64 in a 16-byte buffer. The empty text still encrypts to one block of padding, so it
  // gets past the empty-file check and must be stopped by the verifier.
  const std::vector<std::vector<uint8_t>> plains = {{1, 2, 3}, std::vector<uint8_t>(11, 0), pastEnd, {}};
  for (const auto& plain : plains) {
    std::vector<uint8_t> encrypted;
    ASSERT_TRUE(encrypt_aes256_cbc(plain, kTestKey.data(), kTestIv.data(), encrypted, log.get()));
    write_bytes(path, encrypted);
    log.clear();
    EXPECT_EQ(load_checkpoint_file(directory, sdc, buffer, log.get()), nullptr) << plain.size();
    EXPECT_TRUE(log.contains("warning Failed to verify checkpoint file " + path)) << log.text();
  }
}

TEST(CheckpointFile, TruncatedTamperedOrForeignFilesAreErrors) {
  TempDir dir;
  CapturingLogger log;
  const auto sdc = keyed_descriptor();
  const std::string directory = dir.path().string();
  const std::string path = chk_file_path(directory, sdc->basename);
  save_checkpoint_file(directory, sdc, merge_checkpoint(false, std::string(64, 'a')), log.get());
  const auto good = read_bytes(path);
  // A changed CBC block garbles its own plaintext and flips the same bits in the next block. With
  // three blocks or more, damage to the first stays away from the padding in the last.
  ASSERT_GE(good.size(), 48u);
  std::vector<uint8_t> buffer;

  struct Case {
    const char* what;
    std::function<std::vector<uint8_t>()> make;
    bool throws;  // else: null after the verify warning
  };
  const Case cases[] = {
      {"cut to a length not a multiple of 16", [&] { return std::vector<uint8_t>(good.begin(), good.end() - 5); },
       true},
      {"last block changed (padding)",
       [&] {
         // This garbles the whole last plaintext block, padding included, so decryption itself
         // reports the damage.
         auto b = good;
         b[b.size() - 1] ^= 0x01;
         return b;
       },
       true},
      {"first block changed (root offset garbled)",
       [&] {
         // The padding is intact, so decryption succeeds and only the verifier notices the bad
         // root offset.
         auto b = good;
         b[0] ^= 0xff;
         return b;
       },
       false},
  };
  for (const auto& c : cases) {
    write_bytes(path, c.make());
    log.clear();
    if (c.throws) {
      EXPECT_EQ(thrown_by([&] { load_checkpoint_file(directory, sdc, buffer, log.get()); }),
                "Failed to decrypt checkpoint file")
          << c.what;
    } else {
      EXPECT_EQ(load_checkpoint_file(directory, sdc, buffer, log.get()), nullptr) << c.what;
      EXPECT_TRUE(log.contains("Failed to verify checkpoint file " + path)) << c.what << log.text();
    }
  }

  write_bytes(path, good);
  auto foreign = keyed_descriptor();
  // One key bit differs. The file is sound, but its last block no longer decrypts to valid
  // padding, so this ends like a damaged file.
  foreign->encryptionKey[5] ^= 0x10;
  EXPECT_EQ(thrown_by([&] { load_checkpoint_file(directory, foreign, buffer, log.get()); }),
            "Failed to decrypt checkpoint file");
  foreign->encryptionKey.fill(0);  // no usable key: an error, never a zero-key attempt
  log.clear();
  EXPECT_EQ(thrown_by([&] { load_checkpoint_file(directory, foreign, buffer, log.get()); }),
            "Failed to decrypt checkpoint file");
  EXPECT_TRUE(log.contains("error No usable collection key or IV for " + path));
  // The right descriptor still loads the file, so the failed attempts left it unchanged.
  EXPECT_NE(load_checkpoint_file(directory, sdc, buffer, log.get()), nullptr);
}

TEST(CheckpointFile, FailedSavesKeepThePreviousCheckpoint) {
  TempDir dir;
  CapturingLogger log;
  auto sdc = keyed_descriptor();
  const std::string directory = dir.path().string();
  const std::string path = chk_file_path(directory, sdc->basename);
  save_checkpoint_file(directory, sdc, simple_checkpoint(CheckpointStage::PrepSdc), log.get());
  const auto before = read_bytes(path);
  // Compares the raw bytes and also loads the file, so the old checkpoint must be both untouched
  // and usable. ASSERT_NE returns from this lambda only; the test itself carries on.
  const auto check_previous = [&] {
    EXPECT_EQ(read_bytes(path), before);
    std::vector<uint8_t> buffer;
    const CheckpointTable* root = load_checkpoint_file(directory, sdc, buffer, log.get());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->stage(), CheckpointStage::PrepSdc);
  };

  // On Linux /dev/full opens normally and fails on writing with "no space left", so the link
  // brings the save past the open and makes it fail while writing.
  fs::create_symlink("/dev/full", path + ".tmp");
  EXPECT_EQ(thrown_by([&] { save_checkpoint_file(directory, sdc, merge_checkpoint(true, "x"), log.get()); }),
            "Failed to write checkpoint file " + path + ".tmp");
  // symlink_status looks at the link itself, where a plain exists would follow it to the device.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".tmp")));
  check_previous();

  // Rename over a non-empty directory fails; nothing of the save is left.
  TempDir other;
  const std::string busy = chk_file_path(other.path().string(), sdc->basename);
  fs::create_directory(busy);
  write_bytes(fs::path(busy) / "inside", {1});
  // Writing succeeds this time and only the last step fails, so the save has to remove its
  // finished temporary file.
  EXPECT_EQ(
      thrown_by([&] { save_checkpoint_file(other.path().string(), sdc, merge_checkpoint(true, "x"), log.get()); }),
      "Failed to rename checkpoint file " + busy + ".tmp to " + busy);
  EXPECT_FALSE(fs::exists(busy + ".tmp"));

  // A directory in place of the temporary file makes the open fail. As it isn't empty, a plain
  // remove can't clear it away, so the test does that itself before going on.
  fs::create_directory(path + ".tmp");
  write_bytes(fs::path(path + ".tmp") / "inside", {1});
  EXPECT_EQ(thrown_by([&] { save_checkpoint_file(directory, sdc, merge_checkpoint(true, "x"), log.get()); }),
            "Failed to open checkpoint file " + path + ".tmp for writing");
  fs::remove_all(path + ".tmp");
  check_previous();

  auto unkeyed = keyed_descriptor();
  unkeyed->encryptionIv.fill(0);
  log.clear();
  EXPECT_EQ(thrown_by([&] { save_checkpoint_file(directory, unkeyed, merge_checkpoint(true, "x"), log.get()); }),
            "Failed to encrypt checkpoint");
  EXPECT_TRUE(log.contains("error No usable collection key or IV for " + path));
  check_previous();
}

TEST(CheckpointFile, ShortReadsNameTheirNumbersInEachReadersOrder) {
  // A sysfs file reports 4096 bytes and reads fewer: a file that shrinks
  // between sizing and reading.
  const fs::path source = "/sys/kernel/mm/transparent_hugepage/enabled";
  // With the error_code overload a missing path gives false instead of throwing, so a system
  // without this file skips the test.
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) GTEST_SKIP() << source << " is not available";
  // Both numbers are measured here and put into the expected messages: size is what the file
  // system reports, got is what a full read delivers.
  const auto size = fs::file_size(source);
  std::ifstream in(source, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto got = text.size();
  if (got >= size) GTEST_SKIP() << source << " reads whole";

  TempDir dir;
  CapturingLogger log;
  const auto sdc = keyed_descriptor();
  const std::string directory = dir.path().string();
  const std::string chk = chk_file_path(directory, sdc->basename);
  // The link puts the sysfs file under the checkpoint's name, so the loader sizes and reads it
  // like any checkpoint.
  fs::create_symlink(source, chk);
  std::vector<uint8_t> buffer;
  EXPECT_EQ(load_checkpoint_file(directory, sdc, buffer, log.get()), nullptr);
  // The checkpoint loader names the reported size first and the bytes read second.
  EXPECT_TRUE(log.contains(fmt::format("warning Failed to read entire file {}: {} vs {} bytes", chk, size, got)))
      << log.text();

  const std::string sdcPath = (dir / "short.sdc").string();
  fs::create_symlink(source, sdcPath);
  log.clear();
  EXPECT_EQ(loadSDC(sdcPath, log.get(), nullptr, nullptr), nullptr);
  // loadSDC names them the other way round, bytes read first. The two messages look alike, so
  // swapping the arguments in either reader would go unnoticed without this check.
  EXPECT_TRUE(log.contains(fmt::format("warning Failed to read entire file {}: {} vs {} bytes", sdcPath, got, size)))
      << log.text();
}
