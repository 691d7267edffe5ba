/*
 * Pins the byte layout, texts, sort order and tile arithmetic of the record types, the box tests
 * of the tile ranges, and the names of the backend kinds. Expected records are assembled byte by
 * byte from plain integers, so toRecord() is not checked against itself, and fromRecord() then has
 * to restore the fields from those bytes. The tests share no state apart from the two helpers for
 * digests and records.
 */
#include <gtest/gtest.h>

#include <vector>

#include "records/backend_kind.h"
#include "records/iq_metadatum.h"
#include "records/sky_metadatum.h"
#include "records/tile_range.h"

namespace {

// Consecutive bytes, so a digest copied with an offset or in reverse order would not compare
// equal.
Blake3Digest digest_counting_from(uint8_t first) {
  Blake3Digest d{};
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(first + i);
  return d;
}

// Seven little-endian u64 then the digest: the record layout written out by hand.
std::vector<uint8_t> record_by_hand(const std::vector<uint64_t>& values, const Blake3Digest& digest) {
  std::vector<uint8_t> out;
  for (uint64_t v : values) {
    // Shifting takes the low byte first whatever the host's byte order, so the expected bytes do
    // not depend on the machine.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

}  // namespace

TEST(SkyMetadatum, RecordIsEightyEightLittleEndianBytes) {
  const Blake3Digest digest = digest_counting_from(0xa0);
  // A negative ti checks the two's complement form (0xfd, then seven 0xff), and the eight
  // different bytes of fi show any mistake in byte order.
  const SkyMetadatum m(-3, 0x0102030405060708, 2, 1, 0x1122334455, 4096, 9, digest);
  EXPECT_EQ(m.stopByte, 0x1122334455u + 4096u);
  const MetadatumRecord record = m.toRecord();
  // stopByte is not among the seven stored values; it is start plus size and has to be computed
  // again on reading.
  const std::vector<uint64_t> values = {static_cast<uint64_t>(-3), 0x0102030405060708, 2, 1, 0x1122334455, 4096, 9};
  EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.end()), record_by_hand(values, digest));

  const auto back = SkyMetadatum::fromRecord(record.data());
  EXPECT_EQ(back->ti, -3);
  EXPECT_EQ(back->fi, 0x0102030405060708);
  EXPECT_EQ(back->tz, 2);
  EXPECT_EQ(back->fz, 1);
  EXPECT_EQ(back->startBytes, 0x1122334455u);
  EXPECT_EQ(back->sizeBytes, 4096u);
  EXPECT_EQ(back->stopByte, 0x1122334455u + 4096u);
  EXPECT_EQ(back->fileIndex, 9u);
  EXPECT_EQ(back->hash, digest);

  const SkyMetadatum byPointer(1, 2, 0, 0, 10, 20, 3, digest.data());
  EXPECT_EQ(byPointer.hash, digest);
  EXPECT_EQ(byPointer.stopByte, 30u);
  // The four-argument form makes a bare key: the byte range, file index and digest are zero.
  const SkyMetadatum key(5, 6, 7, 8);
  EXPECT_EQ(key.startBytes + key.sizeBytes + key.stopByte + key.fileIndex, 0u);
  EXPECT_EQ(key.hash, Blake3Digest{});
}

TEST(SkyMetadatum, Texts) {
  const SkyMetadatum m(1, 2, 3, 4, 100, 50, 0, Blake3Digest{});
  EXPECT_EQ(m.indexString(), "ti(1) fi(2) tz(3) fz(4)");
  EXPECT_EQ(m.toString(), "ti(1) fi(2) tz(3) fz(4) startBytes(100) sizeBytes(50) stopByte(150)");
}

TEST(SkyMetadatum, OrderIsZoomsThenTimeThenFrequencySigned) {
  // Inserted out of order. Sorting goes by tz, fz, ti and then fi, so (9, 9, 0, 5) comes after
  // every record with fz 0, and the tz 1 record is last. Compared as unsigned, ti -1 would follow
  // ti 1 instead of leading.
  SkyMetadataSet set;
  set.insert(std::make_shared<SkyMetadatum>(0, 0, 1, 0));
  set.insert(std::make_shared<SkyMetadatum>(9, 9, 0, 5));
  set.insert(std::make_shared<SkyMetadatum>(1, 0, 0, 0));
  set.insert(std::make_shared<SkyMetadatum>(0, 3, 0, 0));
  set.insert(std::make_shared<SkyMetadatum>(-1, 7, 0, 0));
  std::vector<std::string> order;
  for (const auto& m : set) order.push_back(m->indexString());
  EXPECT_EQ(order,
            (std::vector<std::string>{"ti(-1) fi(7) tz(0) fz(0)", "ti(0) fi(3) tz(0) fz(0)", "ti(1) fi(0) tz(0) fz(0)",
                                      "ti(9) fi(9) tz(0) fz(5)", "ti(0) fi(0) tz(1) fz(0)"}));
  const auto a = std::make_shared<SkyMetadatum>(1, 1, 0, 0);
  // Same key as a with other payload values: size, start, file and digest take no part in the
  // comparison.
  const auto same = std::make_shared<SkyMetadatum>(1, 1, 0, 0, 5, 5, 5, Blake3Digest{});
  const auto b = std::make_shared<SkyMetadatum>(0, 0, 0, 1);
  EXPECT_TRUE(skyMetadatumLessEqual(a, same));
  EXPECT_TRUE(skyMetadatumLessEqual(a, b));
  EXPECT_FALSE(skyMetadatumLessEqual(b, a));
  // std::set needs a strict order, so equal keys must give false here although
  // skyMetadatumLessEqual gives true.
  EXPECT_FALSE(SkyMetadatumPtrComp{}(a, same));
}

TEST(SkyMetadatum, ExtentsAndNeighbours) {
  // A tile at zoom z covers 2^z base steps, and its end is the start of the next index: frequency
  // ends at (6 << 1) x 10 = 120.
  const SkyMetadatum m(3, 5, 2, 1);
  EXPECT_DOUBLE_EQ(m.timeStartSec(0.5), 6.0);    // (3 << 2) x 0.5
  EXPECT_DOUBLE_EQ(m.timeEndSec(0.5), 8.0);      // (4 << 2) x 0.5
  EXPECT_DOUBLE_EQ(m.freqStartHz(10.0), 100.0);  // (5 << 1) x 10
  EXPECT_DOUBLE_EQ(m.freqEndHz(10.0), 120.0);
  struct Case {
    std::shared_ptr<SkyMetadatum> got;
    std::string want;
  };
  // Both indices are odd and ti is negative, where halving by division and by shifting differ: -3
  // / 2 is -1, while -3 >> 1 is -2.
  const SkyMetadatum odd(-3, 7, 1, 1);
  // A neighbour changes the index by one at the same zoom. A parent adds one to the zoom and
  // halves the index, 5 to 2; a child subtracts one and doubles it, 5 to 10, which is the first of
  // the two children. The other axis stays as it was.
  const Case cases[] = {
      {m.freqPrev(), "ti(3) fi(4) tz(2) fz(1)"},      {m.freqNext(), "ti(3) fi(6) tz(2) fz(1)"},
      {m.timePrev(), "ti(2) fi(5) tz(2) fz(1)"},      {m.timeNext(), "ti(4) fi(5) tz(2) fz(1)"},
      {m.timeParent(), "ti(1) fi(5) tz(3) fz(1)"},    {m.timeChild(), "ti(6) fi(5) tz(1) fz(1)"},
      {m.freqParent(), "ti(3) fi(2) tz(2) fz(2)"},    {m.freqChild(), "ti(3) fi(10) tz(2) fz(0)"},
      {odd.timeParent(), "ti(-1) fi(7) tz(2) fz(1)"},  // truncated toward zero
      {odd.freqParent(), "ti(-3) fi(3) tz(1) fz(2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got->indexString(), c.want);
  // Neighbours are bare keys; they do not inherit a byte range.
  EXPECT_EQ(m.timeNext()->sizeBytes, 0u);
}

TEST(IQMetadatum, RecordTextsAndOrder) {
  const Blake3Digest digest = digest_counting_from(1);
  const IQMetadatum m(4, 5, 2, 3, 1000, 24, 1, digest);
  const MetadatumRecord record = m.toRecord();
  // The layout is that of the sky record, with fes and ci in the third and fourth places.
  EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.end()), record_by_hand({4, 5, 2, 3, 1000, 24, 1}, digest));
  const auto back = IQMetadatum::fromRecord(record.data());
  EXPECT_EQ(back->toString(), "ti(4) fi(5) fes(2) ci(3) file(1) startByte(1000) sizeBytes(24) stopByte(1024)");
  EXPECT_EQ(back->indexString(), "ti(4) fi(5) fes(2) ci(3)");
  EXPECT_EQ(back->hash, digest);
  EXPECT_EQ(IQMetadatum(0, 0, 0, 0, 1, 2, 3, digest.data()).hash, digest);

  // Sorting goes by fes, ci, ti and then fi. The record with ti 0 therefore comes last because of
  // its fes 1, and ti 9 precedes ti 5 because its ci is lower.
  IQMetadataSet set;
  set.insert(std::make_shared<IQMetadatum>(0, 0, 1, 0));
  set.insert(std::make_shared<IQMetadatum>(5, 5, 0, 2));
  set.insert(std::make_shared<IQMetadatum>(9, 0, 0, 1));
  set.insert(std::make_shared<IQMetadatum>(1, 8, 0, 1));
  std::vector<std::string> order;
  for (const auto& e : set) order.push_back(e->indexString());
  EXPECT_EQ(order, (std::vector<std::string>{"ti(1) fi(8) fes(0) ci(1)", "ti(9) fi(0) fes(0) ci(1)",
                                             "ti(5) fi(5) fes(0) ci(2)", "ti(0) fi(0) fes(1) ci(0)"}));
  EXPECT_TRUE(iqMetadatumLessEqual(*set.begin(), *set.begin()));
  EXPECT_FALSE(iqMetadatumLessEqual(*set.rbegin(), *set.begin()));

  // IQ tiles have no zoom. The index is scaled by the step and moved by an origin: 4 x 2 + 100 =
  // 108, and the end uses index 5.
  EXPECT_DOUBLE_EQ(m.timeStartSec(2.0, 100.0), 108.0);
  EXPECT_DOUBLE_EQ(m.timeEndSec(2.0, 100.0), 110.0);
  EXPECT_DOUBLE_EQ(m.freqStartHz(10.0, 1e6), 1e6 + 50.0);
  EXPECT_DOUBLE_EQ(m.freqEndHz(10.0, 1e6), 1e6 + 60.0);
}

TEST(TileRange, ExtentContainmentTextsAndInequality) {
  // Bounds are inclusive tile indices, so an extent ends one tile past the maximum: frequency runs
  // from (4 << 2) x 10 = 160 to (8 << 2) x 10 = 320.
  const TileRange r(2, 3, 4, 7, 1, 2);
  const TimeFreqBox box = r.toTimeFreqBox(0.5, 10.0);
  EXPECT_DOUBLE_EQ(box.time_min, 2.0);  // (2 << 1) x 0.5
  EXPECT_DOUBLE_EQ(box.time_max, 4.0);  // (4 << 1) x 0.5
  EXPECT_DOUBLE_EQ(box.freq_min, 160.0);
  EXPECT_DOUBLE_EQ(box.freq_max, 320.0);
  EXPECT_DOUBLE_EQ(r.timeStartSec(0.5), 2.0);
  EXPECT_DOUBLE_EQ(r.freqEndHz(10.0), 320.0);
  // A box that touches all four edges is still contained; the next two boxes each cross one edge
  // by 0.1.
  EXPECT_TRUE(r.contains(TimeFreqBox(2.0, 4.0, 160.0, 320.0), 0.5, 10.0));
  EXPECT_FALSE(r.contains(TimeFreqBox(1.9, 4.0, 160.0, 320.0), 0.5, 10.0));
  EXPECT_FALSE(r.contains(TimeFreqBox(2.0, 4.0, 160.0, 320.1), 0.5, 10.0));
  EXPECT_EQ(r.toString(), "Freq: 4-7 @ 2. Time: 2-3 @ 1");
  EXPECT_FALSE(r != TileRange(2, 3, 4, 7, 1, 2));
  EXPECT_TRUE(r != TileRange(2, 3, 4, 7, 1, 3));

  const IQTileRange q(1, 2, 3, 4, 5, 6);
  EXPECT_EQ(q.toString(), "Freq: 3-4 @ fes 5 channel 6. Time: 1-2");
  // time [1 x 2 + 10, 3 x 2 + 10], freq [3 x 5 + 100, 5 x 5 + 100]
  EXPECT_TRUE(q.contains(TimeFreqBox(12.0, 16.0, 115.0, 125.0), 2.0, 5.0, 10.0, 100.0));
  EXPECT_FALSE(q.contains(TimeFreqBox(11.9, 16.0, 115.0, 125.0), 2.0, 5.0, 10.0, 100.0));
  EXPECT_TRUE(q != IQTileRange(1, 2, 3, 4, 5, 7));
  EXPECT_FALSE(q != IQTileRange(1, 2, 3, 4, 5, 6));
}

TEST(BackendKind, NamesBothWays) {
  struct Case {
    // Plain integers pin the numeric value of each kind as well as its name.
    int32_t kind;
    std::string name;
  };
  const Case cases[] = {{0, "MOCK"}, {1, "LOCAL"}, {2, "AWS"}, {3, "HTTP"}};
  for (const auto& c : cases) {
    EXPECT_EQ(backend_kind_name(static_cast<BackendKind>(c.kind)), c.name);
    EXPECT_EQ(backend_kind_from_name(c.name), c.kind);
  }
  EXPECT_EQ(backend_kind_name(static_cast<BackendKind>(7)), "UNKNOWN");
  EXPECT_EQ(backend_kind_name(static_cast<BackendKind>(-1)), "UNKNOWN");
  // Names must match exactly. Another case, an empty text or a trailing space gives -1, which is
  // not one of the four kinds.
  for (const char* name : {"aws", "", "Local", "HTTP "}) EXPECT_EQ(backend_kind_from_name(name), -1) << name;
}
