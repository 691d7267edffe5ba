/*
 * Exercises the write and load paths of a collection descriptor file, in the clear and encrypted,
 * together with the log lines they promise. One fixture descriptor is written by
 * write_collection_details, compared with its serialised bytes, and read back by loadSDC, which
 * signals failure with a null pointer and a warning. The failure tests also check that an earlier
 * file survives and that the temporary file does not.
 */
#include "records/collection_file.h"

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/hash.h"
#include "records/data_files.h"
#include "records/sdc_metadata.h"
#include "records/sky_collection.h"
#include "store_test_helpers.h"

namespace fs = std::filesystem;

namespace {

// Builds a fresh object at each call, so a test may change its copy freely. The key and IV are set
// even for clear writes, which lets the round trip show that the key does not come back from a
// clear file.
std::shared_ptr<SDCMetadata> descriptor() {
  auto sdc =
      std::make_shared<SDCMetadata>(std::vector<IQFile>{IQFile("g.0000.raw", "d41d8cd98f00b204e9800998ecf8427e")},
                                    false, false, false, 0, 2929.6875, 0.35, 1024, 512, TileSize{1024, 1024});
  sdc->description = "HIP 4";
  sdc->uuid = "6f1c1c55-0d64-4e0c-9a55-2b3d8b3a3e01";
  sdc->bounds = TagBounds(100.0, 200.0, 1e9, 1.1e9, -3.0, 30.0);
  sdc->sdmHash = std::string(64, 'c');
  sdc->encryptionKey = kTestKey;
  sdc->encryptionIv = kTestIv;
  return sdc;
}

// The expected file content for a clear write; comparing with it needs toFlatBuffer to give the
// same bytes each time for the same descriptor.
std::vector<uint8_t> plain_bytes(const SDCMetadata& sdc) {
  const auto fbb = sdc.toFlatBuffer();
  return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// Padding to 16-byte blocks adds at least one byte, so a full block grows by another: 15 gives 16,
// 16 gives 32.
size_t padded(size_t n) { return (n / 16 + 1) * 16; }

}  // namespace

TEST(CollectionFile, ClearRoundTripIntoAMissingDirectory) {
  TempDir dir;
  CapturingLogger log;
  const auto sdc = descriptor();
  // Neither level exists yet, so the writer has to create both.
  const std::string prep = (dir / "data" / "prep").string();
  ASSERT_TRUE(write_collection_details(prep, sdc, log.get(), false)) << log.text();
  const std::string path = sdc_file_path(prep, sdc->basename);
  EXPECT_TRUE(log.contains("info Writing collection details to " + path));
  EXPECT_EQ(read_bytes(path), plain_bytes(*sdc));
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // Two null pointers ask for a clear read.
  const auto collection = loadSDC(path, log.get(), nullptr, nullptr);
  ASSERT_TRUE(collection) << log.text();
  EXPECT_EQ(collection->getId(), sdc->basename);
  EXPECT_EQ(collection->uuid, sdc->uuid);
  EXPECT_EQ(collection->state, 2);
  EXPECT_EQ(collection->descriptor->description, "HIP 4");
  EXPECT_EQ(collection->descriptor->sdmHash, sdc->sdmHash);
  EXPECT_EQ(collection->descriptor->provider, BackendKind::LOCAL);
  EXPECT_FALSE(collection->descriptor->hasEncryptionKey());
  EXPECT_TRUE(log.contains("debug This is loading a SDCMetadata file and filling in the blanks"));
}

TEST(CollectionFile, EncryptedRoundTripCheckedWithOpenssl) {
  TempDir dir;
  CapturingLogger log;
  const auto sdc = descriptor();
  ASSERT_TRUE(write_collection_details(dir.path().string(), sdc, log.get(), true)) << log.text();
  const std::string path = sdc_file_path(dir.path().string(), sdc->basename);
  const auto plain = plain_bytes(*sdc);
  EXPECT_EQ(fs::file_size(path), padded(plain.size()));
  // Decrypting with openssl keeps a mistake shared by the writer and loadSDC from cancelling
  // itself out.
  EXPECT_EQ(openssl_decrypt(path, dir / "plain.bin"), plain);

  const auto collection = loadSDC(path, log.get(), kTestKey.data(), kTestIv.data());
  ASSERT_TRUE(collection) << log.text();
  EXPECT_EQ(collection->descriptor->encryptionKey, kTestKey);
  EXPECT_EQ(collection->descriptor->encryptionIv, kTestIv);
  EXPECT_EQ(collection->descriptor->bounds, sdc->bounds);
  // Neither the key nor the IV reaches the log or the clear buffer.
  EXPECT_EQ(log.text().find(kTestKeyHex), std::string::npos);
  EXPECT_EQ(log.text().find(kTestIvHex), std::string::npos);
  const std::string plainText(plain.begin(), plain.end());
  EXPECT_EQ(plainText.find(std::string(kTestKey.begin(), kTestKey.end())), std::string::npos);

  log.clear();
  // Without keys the ciphertext is taken for a clear buffer, and verification is what rejects it.
  EXPECT_EQ(loadSDC(path, log.get(), nullptr, nullptr), nullptr);
  EXPECT_TRUE(log.contains("warning Could not verify SDCMetadata")) << log.text();
  EXPECT_TRUE(log.contains("warning Failed to parse SDCMetadata from " + path)) << log.text();

  log.clear();
  auto otherKey = kTestKey;
  // One flipped bit changes the key. Only the final parse warning is checked, because a wrong key
  // can show up either as bad padding or as a buffer that does not verify.
  otherKey[0] ^= 0x80;
  EXPECT_EQ(loadSDC(path, log.get(), otherKey.data(), kTestIv.data()), nullptr);
  EXPECT_TRUE(log.contains("warning Failed to parse SDCMetadata from " + path)) << log.text();
}

TEST(CollectionFile, KeysThatAreMissingOrZeroAreErrors) {
  TempDir dir;
  CapturingLogger log;
  auto sdc = descriptor();
  ASSERT_TRUE(write_collection_details(dir.path().string(), sdc, log.get(), true));
  const std::string path = sdc_file_path(dir.path().string(), sdc->basename);
  const auto before = read_bytes(path);

  // A zero key is what an unparsed key leaves behind: never encrypt under it.
  sdc->encryptionKey.fill(0);
  log.clear();
  EXPECT_FALSE(write_collection_details(dir.path().string(), sdc, log.get(), true));
  EXPECT_TRUE(log.contains("error No usable collection key or IV for " + path)) << log.text();
  // The refused write must not have touched the file that was already there.
  EXPECT_EQ(read_bytes(path), before);

  const std::array<uint8_t, 32> zeroKey{};
  const std::array<uint8_t, 16> zeroIv{};
  // Each row spoils just one of the two values. Both null would mean a clear read, so a lone null
  // has to be refused instead of falling back to that.
  const struct {
    const uint8_t* key;
    const uint8_t* iv;
  } cases[] = {{kTestKey.data(), nullptr},
               {nullptr, kTestIv.data()},
               {zeroKey.data(), kTestIv.data()},
               {kTestKey.data(), zeroIv.data()}};
  for (const auto& c : cases) {
    log.clear();
    EXPECT_EQ(loadSDC(path, log.get(), c.key, c.iv), nullptr);
    EXPECT_TRUE(log.contains("warning No usable collection key or IV for " + path)) << log.text();
  }
}

TEST(CollectionFile, BadFilesGiveNullWithTheirWarning) {
  TempDir dir;
  CapturingLogger log;
  const auto missing = (dir / "missing.sdc").string();
  EXPECT_EQ(loadSDC(missing, log.get(), nullptr, nullptr), nullptr);
  EXPECT_TRUE(log.contains("warning Failed to open " + missing + " for reading"));

  const auto empty = (dir / "empty.sdc").string();
  write_bytes(empty, {});
  // Usable keys are passed, so the empty file is the only thing wrong here.
  EXPECT_EQ(loadSDC(empty, log.get(), kTestKey.data(), kTestIv.data()), nullptr);
  EXPECT_TRUE(log.contains("warning File " + empty + " is empty"));

  EXPECT_EQ(loadSDC(dir.path().string(), log.get(), nullptr, nullptr), nullptr);
  EXPECT_TRUE(log.contains("warning Failed to get size of " + dir.path().string())) << log.text();

  const auto truncated = (dir / "cut.sdc").string();
  auto bytes = plain_bytes(*descriptor());
  bytes.resize(bytes.size() - 9);
  write_bytes(truncated, bytes);
  log.clear();
  EXPECT_EQ(loadSDC(truncated, log.get(), nullptr, nullptr), nullptr);
  EXPECT_TRUE(log.contains("warning Could not verify SDCMetadata"));
  EXPECT_TRUE(log.contains("warning Failed to parse SDCMetadata from " + truncated));
}

TEST(CollectionFile, FailedWriteOrRenameKeepsTheEarlierDescriptor) {
  TempDir dir;
  CapturingLogger log;
  auto sdc = descriptor();
  const std::string directory = dir.path().string();
  ASSERT_TRUE(write_collection_details(directory, sdc, log.get(), true));
  const std::string path = sdc_file_path(directory, sdc->basename);

  // The write fails: the temporary name leads to a full device.
  fs::create_symlink("/dev/full", path + ".tmp");
  // With a new description, the load below can tell the old file from a replaced one.
  sdc->description = "changed";
  log.clear();
  EXPECT_FALSE(write_collection_details(directory, sdc, log.get(), true));
  EXPECT_TRUE(log.contains("error Failed to ")) << log.text();
  // symlink_status looks at the link itself; a plain exists on the path would follow it to
  // /dev/full and report that the device exists.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".tmp")));
  const auto still = loadSDC(path, log.get(), kTestKey.data(), kTestIv.data());
  ASSERT_TRUE(still);
  EXPECT_EQ(still->descriptor->description, "HIP 4");

  // The rename fails: the final name is a non-empty directory.
  TempDir other;
  const auto busy = sdc_file_path(other.path().string(), sdc->basename);
  // A regular file cannot be renamed over a directory, so the temporary file gets written and only
  // the last step fails.
  fs::create_directory(busy);
  write_bytes(fs::path(busy) / "inside", {7});
  log.clear();
  EXPECT_FALSE(write_collection_details(other.path().string(), sdc, log.get(), false));
  EXPECT_TRUE(log.contains("error Failed to rename " + busy + ".tmp to " + busy + ": ")) << log.text();
  EXPECT_FALSE(fs::exists(busy + ".tmp"));
  EXPECT_EQ(read_bytes(fs::path(busy) / "inside"), std::vector<uint8_t>{7});
}
