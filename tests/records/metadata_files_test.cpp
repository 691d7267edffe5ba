/*
 * Takes sky and IQ metadata sets through their binary file form and back, and pins what the
 * loaders and writers do with digests, byte limits, duplicates, cut records and failed writes.
 * Input bytes come from concatenated toRecord() results, are written into a per-test TempDir, and
 * go through the path and buffer overloads of the same loaders. Path overloads report trouble by
 * throwing, so their text is caught with thrown_by; buffer overloads return nullptr and log, so
 * the CapturingLogger is searched instead. Writers return false and log.
 */
#include "records/metadata_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include "common/hash.h"
#include "store_test_helpers.h"

namespace fs = std::filesystem;

namespace {

// One repeated byte per digest, so records made with different seeds can be told apart by hash
// alone.
Blake3Digest digest_of(uint8_t seed) {
  Blake3Digest d{};
  d.fill(seed);
  return d;
}

// Keeps the order and the repeats of its input. A SkyMetadataSet would sort the records and drop
// equal keys, so unsorted or duplicate files have to be built this way.
std::vector<uint8_t> records_of(const std::vector<SkyMetadatum>& records) {
  std::vector<uint8_t> bytes;
  for (const auto& m : records) {
    const auto r = m.toRecord();
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  return bytes;
}

// The same for IQ records, which are also 88 bytes long.
std::vector<uint8_t> iq_records_of(const std::vector<IQMetadatum>& records) {
  std::vector<uint8_t> bytes;
  for (const auto& m : records) {
    const auto r = m.toRecord();
    bytes.insert(bytes.end(), r.begin(), r.end());
  }
  return bytes;
}

// Already in set order (equal zooms, then time, then frequency), so a loaded set can be walked in
// step with this vector. The digests differ, which exposes a hash attached to the wrong record.
const std::vector<SkyMetadatum> kThree = {
    SkyMetadatum(0, 0, 0, 0, 0, 100, 0, digest_of(1)),
    SkyMetadatum(0, 1, 0, 0, 100, 200, 0, digest_of(2)),
    SkyMetadatum(1, 0, 0, 0, 300, 50, 1, digest_of(3)),
};

}  // namespace

TEST(MetadataFiles, WriteSdmGivesExactBytesAndTheFileDigest) {
  TempDir dir;
  CapturingLogger log;
  const auto path = (dir / "one.sdm").string();
  SkyMetadataSet set;
  set.insert(std::make_shared<SkyMetadatum>(2, 3, 0, 1, 0x100, 0x20, 4, digest_of(0xab)));
  std::string hash;
  ASSERT_TRUE(writeSDM(path, set, log.get(), &hash));
  // ti 2, fi 3, tz 0, fz 1, start 0x100, size 0x20, file 4, then 32 x 0xab.
  std::vector<uint8_t> expected(88, 0);
  // Field n starts at byte 8 x n, low byte first. Start 0x100 is field 4, bytes 32 to 39, so its
  // only nonzero byte is 33, not 32.
  expected[0] = 2;
  expected[8] = 3;
  expected[24] = 1;
  expected[33] = 1;
  expected[40] = 0x20;
  expected[48] = 4;
  std::fill(expected.begin() + 56, expected.end(), 0xab);
  EXPECT_EQ(read_bytes(path), expected);
  EXPECT_EQ(hash, b3sum(path));
  // The bytes are first written under a ".tmp" name; after a successful write only the final name
  // may remain.
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  const auto empty = (dir / "empty.sdm").string();
  std::string emptyHash;
  // An empty set is a valid write: it leaves a file of zero bytes, and both loaders read that as
  // an empty set instead of an error.
  ASSERT_TRUE(writeSDM(empty, SkyMetadataSet{}, log.get(), &emptyHash));
  EXPECT_EQ(fs::file_size(empty), 0u);
  EXPECT_EQ(emptyHash, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");  // BLAKE3("")
  EXPECT_EQ(emptyHash, b3sum(empty));
  EXPECT_TRUE(loadSDM(empty, false, log.get())->empty());
  EXPECT_TRUE(loadFragmentedSDM(empty, log.get())->empty());
}

TEST(MetadataFiles, WriteThenLoadWithTheHashReproducesTheSet) {
  TempDir dir;
  CapturingLogger log;
  const auto path = (dir / "c.sdm").string();
  SkyMetadataSet set;
  for (const auto& m : kThree) set.insert(std::make_shared<SkyMetadatum>(m));
  std::string hash;
  ASSERT_TRUE(writeSDM(path, set, log.get(), &hash));
  // The 0 is the byte limit, meaning none; the digest is the optional last argument.
  const auto loaded = loadSDM(path, false, log.get(), 0, hash);
  ASSERT_EQ(loaded->size(), 3u);
  auto it = loaded->begin();
  for (const auto& m : kThree) {
    EXPECT_EQ((*it)->toString(), m.toString());
    EXPECT_EQ((*it)->hash, m.hash);
    ++it;
  }
  // Any changed byte fails the digest check.
  auto bytes = read_bytes(path);
  // Byte 100 lies in the second record (88 to 175), 12 bytes in, so it changes fi. The record
  // would still parse; only the digest reveals the change.
  bytes[100] ^= 1;
  write_bytes(path, bytes);
  const std::string actual = blake3_hex(bytes.data(), bytes.size());
  // The computed digest comes first in the message and the expected one second.
  EXPECT_EQ(thrown_by([&] { loadSDM(path, false, log.get(), 0, hash); }),
            "Hash mismatch for " + path + " during loadSDM. " + actual + " vs " + hash);
  EXPECT_EQ(thrown_by([&] { loadFragmentedSDM(path, log.get(), hash); }),
            "hash mismatch for " + path + " during loadFragmentedSDM. " + actual + " vs " + hash);
  const auto missing = (dir / "missing.sdm").string();
  // With a digest given, a missing file shows up as a mismatch whose actual digest is empty, hence
  // the two spaces before "vs". Without a digest the failure to open is reported.
  EXPECT_EQ(thrown_by([&] { loadSDM(missing, false, log.get(), 0, hash); }),
            "Hash mismatch for " + missing + " during loadSDM.  vs " + hash);
  EXPECT_EQ(thrown_by([&] { loadSDM(missing, false, log.get()); }), "Unable to open " + missing);
  EXPECT_EQ(thrown_by([&] { loadFragmentedSDM(missing, log.get()); }), "Unable to open " + missing);
}

TEST(MetadataFiles, ByteLimitAndTrailingPartialRecords) {
  TempDir dir;
  CapturingLogger log;
  const auto bytes = records_of(kThree);
  struct Case {
    int64_t limit;
    size_t trailing;  // bytes of a cut fourth record
    size_t want;
  };
  // The limit is compared with the offset at which a record starts. Records start at 0, 88 and
  // 176: limit 88 admits only the first, 100 also the second, and 264 all three. Zero or a
  // negative limit means no limit.
  const Case cases[] = {
      {0, 0, 3},  {-1, 0, 3}, {100, 0, 2},  // the record starting at 88 < 100 is read whole
      {88, 0, 1}, {87, 0, 1}, {1, 0, 1},   {264, 0, 3}, {0, 1, 3}, {0, 87, 3}, {176, 87, 2},
  };
  for (const auto& c : cases) {
    auto data = bytes;
    // Up to 87 extra bytes never make a whole record, so they must be ignored without an error.
    data.insert(data.end(), c.trailing, 0x5a);
    const auto path = (dir / "limit.sdm").string();
    write_bytes(path, data);
    EXPECT_EQ(loadSDM(path, false, log.get(), c.limit)->size(), c.want) << c.limit << " " << c.trailing;
    EXPECT_EQ(loadSDM(data, false, log.get(), c.limit)->size(), c.want) << c.limit << " " << c.trailing;
    // loadFragmentedSDM takes no limit, so only the unlimited cases have a comparable count.
    if (c.limit <= 0) {
      EXPECT_EQ(loadFragmentedSDM(path, log.get())->size(), c.want) << c.trailing;
    }
  }
  // A buffer shorter than one record holds none.
  EXPECT_TRUE(loadSDM(std::vector<uint8_t>(50, 1), false, log.get())->empty());
}

TEST(MetadataFiles, DuplicatesAndFragmentOrder) {
  TempDir dir;
  CapturingLogger log;
  // Same key as second, but a different byte range and digest. The third record has the lower ti
  // and stands between them in the file, so sorting and duplicate handling are both exercised.
  const SkyMetadatum first(4, 4, 0, 0, 0, 10, 0, digest_of(7));
  const SkyMetadatum second(4, 4, 0, 0, 10, 20, 0, digest_of(8));
  const SkyMetadatum other(3, 9, 0, 0, 30, 5, 0, digest_of(9));
  const auto bytes = records_of({first, other, second});
  const auto path = (dir / "dup.sdm").string();
  write_bytes(path, bytes);

  const auto skipped = loadSDM(path, true, log.get());
  ASSERT_EQ(skipped->size(), 2u);
  // ti 4 sorts after ti 3, so the contested key is the last element.
  EXPECT_EQ((*skipped->rbegin())->startBytes, 0u);  // the first one read stays
  // The message names the rejected later record first, then the one already held.
  EXPECT_EQ(thrown_by([&] { loadSDM(path, false, log.get()); }),
            "Duplicate metadatum in " + path + ": " + second.toString() + " vs " + first.toString());

  // Fragments may share a key, so this loader keeps all three records where loadSDM keeps two or
  // throws.
  const auto fragments = loadFragmentedSDM(path, log.get(), b3sum(path));
  ASSERT_EQ(fragments->size(), 3u);
  std::vector<uint64_t> starts;
  for (const auto& m : *fragments) starts.push_back(m->startBytes);
  EXPECT_EQ(starts, (std::vector<uint64_t>{30, 0, 10}));  // key order, equal keys in file order

  ASSERT_TRUE(loadSDM(bytes, true, log.get()));
  EXPECT_EQ(loadSDM(bytes, true, log.get())->size(), 2u);
  // The same duplicate that makes the path overload throw gives nullptr here.
  EXPECT_EQ(loadSDM(bytes, false, log.get()), nullptr);
  EXPECT_TRUE(log.contains("error Duplicate metadatum in bytes"));
  log.clear();
  EXPECT_EQ(loadSDM(bytes, false, log.get(), 0, std::string(64, '0')), nullptr);
  EXPECT_TRUE(log.contains("error hash mismatch for bytes during loadSDM"));
  EXPECT_TRUE(loadSDM(bytes, true, log.get(), 0, blake3_hex(bytes.data(), bytes.size())));
}

TEST(MetadataFiles, IqLoadersAndWriter) {
  TempDir dir;
  CapturingLogger log;
  // The IQ order looks at fes before time: a has fes 2 and b has fes 0, so b sorts first although
  // its ti is larger.
  const IQMetadatum a(0, 1, 2, 0, 0, 16, 0, digest_of(1));
  const IQMetadatum dup(0, 1, 2, 0, 16, 16, 0, digest_of(2));
  const IQMetadatum b(5, 0, 0, 1, 32, 16, 1, digest_of(3));
  auto bytes = iq_records_of({a, dup, b});
  // Ten stray bytes are too few for a record and are not loaded, but they do count in the file's
  // digest.
  bytes.insert(bytes.end(), 10, 0xee);
  const auto path = (dir / "x.iqm").string();
  write_bytes(path, bytes);
  const std::string hash = b3sum(path);

  EXPECT_EQ(loadIQM(path, true, log.get(), 0, hash)->size(), 2u);
  EXPECT_EQ(loadIQM(path, true, log.get(), 200)->size(), 2u);  // dup at 88 skipped, b at 176 read
  // The records at 0 and 88 are both read, and the second is dropped as a duplicate of the first,
  // which leaves one.
  EXPECT_EQ(loadIQM(path, true, log.get(), 100)->size(), 1u);
  EXPECT_EQ(thrown_by([&] { loadIQM(path, false, log.get()); }), "Duplicate iq metadatum in " + path);
  const auto fragments = loadFragmentedIQM(path, log.get(), hash);
  ASSERT_EQ(fragments->size(), 3u);
  EXPECT_EQ((*fragments->begin())->startByte, 32u);  // fes 0 first
  // a and dup share a key, so they keep their file order: start 0, then 16.
  EXPECT_EQ((*std::next(fragments->begin()))->startByte, 0u);
  EXPECT_EQ((*fragments->rbegin())->startByte, 16u);

  const std::string wrong(64, 'f');
  EXPECT_EQ(thrown_by([&] { loadIQM(path, false, log.get(), 0, wrong); }),
            "Hash mismatch for " + path + " during loadIQM. " + hash + " vs " + wrong);
  EXPECT_EQ(thrown_by([&] { loadFragmentedIQM(path, log.get(), wrong); }),
            "Hash mismatch for " + path + " during loadFragmentedIQM. " + hash + " vs " + wrong);
  EXPECT_EQ(loadIQM(bytes, false, log.get()), nullptr);
  EXPECT_TRUE(log.contains("error Duplicate iq metadatum in bytes"));
  // Skipping duplicates is on, so only the wrong digest can cause the nullptr.
  EXPECT_EQ(loadIQM(bytes, true, log.get(), 0, wrong), nullptr);
  EXPECT_TRUE(log.contains("error hash mismatch for bytes during loadIQM"));
  EXPECT_EQ(loadIQM(bytes, true, log.get())->size(), 2u);

  const auto out = (dir / "out.iqm").string();
  std::string outHash;
  ASSERT_TRUE(writeIQM(out, *loadIQM(path, true, log.get()), log.get(), &outHash));
  EXPECT_EQ(outHash, b3sum(out));
  // The output is in set order, without the duplicate and the stray bytes: 176 bytes, b before a.
  EXPECT_EQ(read_bytes(out), iq_records_of({b, a}));
}

TEST(MetadataFiles, FailedWriteKeepsTheEarlierFileAndTheCallersHash) {
  TempDir dir;
  CapturingLogger log;
  const auto path = (dir / "keep.sdm").string();
  SkyMetadataSet set;
  for (const auto& m : kThree) set.insert(std::make_shared<SkyMetadatum>(m));
  std::string hash;
  ASSERT_TRUE(writeSDM(path, set, log.get(), &hash));
  const auto before = read_bytes(path);

  // A full disk: the temporary name leads to /dev/full.
  fs::create_symlink("/dev/full", path + ".tmp");
  // One record instead of three, so a replaced file would differ from the earlier bytes.
  SkyMetadataSet smaller;
  smaller.insert(std::make_shared<SkyMetadatum>(kThree[0]));
  std::string untouched = "caller's";
  EXPECT_FALSE(writeSDM(path, smaller, log.get(), &untouched));
  // The caller's string is assigned only when the write succeeds.
  EXPECT_EQ(untouched, "caller's");
  EXPECT_EQ(read_bytes(path), before);
  EXPECT_EQ(loadSDM(path, false, log.get(), 0, hash)->size(), 3u);
  // symlink_status looks at the link itself. Plain exists(path) would follow it to /dev/full,
  // which is there whether or not the link was removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".tmp")));
  // The newline pins the end of the message, so a line naming the ".tmp" path does not match.
  EXPECT_TRUE(log.contains("error Failed to write " + path + "\n")) << log.text();

  // The final name is a non-empty directory: the rename fails.
  const auto busy = (dir / "busy.iqm").string();
  fs::create_directory(busy);
  // A file inside shows afterwards that the failed rename left the directory's content alone.
  write_bytes(fs::path(busy) / "inside", {1});
  log.clear();
  EXPECT_FALSE(writeIQM(busy, IQMetadataSet{}, log.get(), &untouched));
  EXPECT_TRUE(log.contains("Failed to rename " + busy + ".tmp to " + busy)) << log.text();
  EXPECT_FALSE(fs::exists(busy + ".tmp"));
  EXPECT_EQ(read_bytes(fs::path(busy) / "inside"), std::vector<uint8_t>{1});

  log.clear();
  // The parent directory does not exist and the writer does not create it. Two lines are logged,
  // one for the temporary name and one for the final name.
  const auto nowhere = (dir / "no" / "such.sdm").string();
  EXPECT_FALSE(writeSDM(nowhere, set, log.get()));
  EXPECT_TRUE(log.contains("Failed to open " + nowhere + ".tmp for writing")) << log.text();
  EXPECT_TRUE(log.contains("error Unable to open " + nowhere + "\n")) << log.text();
}
