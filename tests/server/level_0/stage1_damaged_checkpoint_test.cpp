// A checkpoint that decrypts and verifies but carries one damaged byte in a
// position, an index or its replay anchor must not steer a resumed stage one:
// it counts as unverifiable, and the run starts afresh and ends equal to one
// that was never interrupted.

#include "stage1_fixture.h"

#include "common/hash.h"
#include "common/loggers.h"
#include "records/data_files.h"
#include "records/schemas/checkpoint_generated.h"
#include "records/sdc_metadata.h"
#include "server/level_0/level0_checkpoint_info.h"
#include "server/level_0/tiler0.h"
#include "support/log_capture.h"
#include "support/test_support.h"

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

const uint8_t* field(const void* table, flatbuffers::voffset_t slot) {
  return reinterpret_cast<const flatbuffers::Table*>(table)->GetAddressOf(slot);
}

// Where in the checkpoint's plain bytes the damaged byte is.
using Locate = std::function<const uint8_t*(const Level0CheckpointTable&)>;

struct DamageCase {
  const char* name;
  Locate at;
  uint8_t mask;  // XORed into that byte
};

class Stage1DamagedCheckpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_loggers();
    GuppiFileParams p = stage1_params(17);
    // 192 samples per block: whole hops of 32, so batch ends anchor replays.
    p.samples_per_block = 192;
    p.blocks_per_file = 6;
    fx.addFiles("d", p);
    Stage1Options o;
    o.enableIQ = true;
    sdc = fx.descriptor(o);
    budget = fx.passBudget(*sdc, 7);
    const fs::path dir = fx.prepDir("reference");
    run_stage1(fx.inputDir(), dir, sdc, budget, [&](const Level0CheckpointInfo& r) {
      intraPass.push_back(!r.groupComplete && !r.passComplete);
    });
    reference = read_fragments(dir, sdc->basename, true);
    referenceSdm = bytes_of(fragment_sdm(dir, sdc->basename));
    referenceIqm = bytes_of(fragment_iqm(dir, sdc->basename));
  }

  // The run stopped after its k-th checkpoint.
  fs::path stoppedAfter(size_t k, const std::string& label) {
    const fs::path dir = fx.prepDir(label);
    Tiler0* running = nullptr;
    size_t seen = 0;
    run_stage1(fx.inputDir(), dir, Stage1Fixture::reopen(*sdc), budget,
               [&](const Level0CheckpointInfo&) {
                 if (++seen == k) running->requestStop();
               },
               nullptr, [&](Tiler0& t) { running = &t; });
    return dir;
  }

  Stage1Fixture fx;
  std::shared_ptr<SDCMetadata> sdc;
  float budget = 0.0f;
  std::vector<bool> intraPass;
  StoredFragments reference;
  std::vector<uint8_t> referenceSdm, referenceIqm;
};

TEST_F(Stage1DamagedCheckpoint, OneFlippedByteStartsAfreshAndEndsLikeAnUninterruptedRun) {
  // An intra-pass checkpoint with tiles of both kinds on disk before it.
  size_t k = 0;
  for (size_t i = 2; i < intraPass.size() && k == 0; ++i)
    if (intraPass[i]) k = i + 1;
  ASSERT_NE(k, 0u) << "the collection has no intra-pass checkpoint after its second";

  // Data-file indices are 0 here and so stored by omission: nothing to flip.
  using T = Level0CheckpointTable;
  const DamageCase cases[] = {
      // 0x28 -> 0x88 in the second byte: the shift of the fault seen in the field.
      {"sds position, low byte", [](const T& t) { return field(t.sdsFile(), FilePosition::VT_POSITION); }, 0x10},
      {"sds position, second byte", [](const T& t) { return field(t.sdsFile(), FilePosition::VT_POSITION) + 1; }, 0xa0},
      {"sdm position", [](const T& t) { return field(t.sdmFile(), FilePosition::VT_POSITION); }, 0x08},
      {"iqs position", [](const T& t) { return field(t.iqsFile(), FilePosition::VT_POSITION) + 1; }, 0x01},
      {"iqm position", [](const T& t) { return field(t.iqmFile(), FilePosition::VT_POSITION); }, 0x58},
      {"anchor file", [](const T& t) { return reinterpret_cast<const uint8_t*>(t.replayAnchor()); }, 0x02},
      {"anchor block", [](const T& t) { return reinterpret_cast<const uint8_t*>(t.replayAnchor()) + 8 + 1; }, 0x01},
      {"anchor sample", [](const T& t) { return reinterpret_cast<const uint8_t*>(t.replayAnchor()) + 16 + 1; }, 0x01},
  };
  for (const auto& c : cases) {
    const fs::path dir = stoppedAfter(k, c.name);
    const fs::path chk = chk_file_path(dir.string(), sdc->basename);
    std::vector<uint8_t> plain;
    ASSERT_TRUE(decrypt_aes256_cbc(bytes_of(chk), sdc->encryptionKey.data(), sdc->encryptionIv.data(), plain,
                                   named_logger("Stage1")));
    const auto* table = GetCheckpointTable(plain.data())->level0();
    ASSERT_NE(table, nullptr);
    ASSERT_NE(table->replayAnchor(), nullptr) << c.name;
    ASSERT_GT(table->sdsFile()->position(), 0) << c.name;
    ASSERT_GT(table->iqsFile()->position(), 0) << c.name;
    const uint8_t* at = c.at(*table);
    ASSERT_NE(at, nullptr) << c.name;
    plain[static_cast<size_t>(at - plain.data())] ^= c.mask;
    std::vector<uint8_t> encrypted;
    ASSERT_TRUE(encrypt_aes256_cbc(plain, sdc->encryptionKey.data(), sdc->encryptionIv.data(), encrypted,
                                   named_logger("Stage1")));
    write_bytes(chk, encrypted);

    LogCapture log({"Stage1"});
    run_stage1(fx.inputDir(), dir, Stage1Fixture::reopen(*sdc), budget);
    EXPECT_TRUE(log.mentions("Level 0 checkpoint does not match its files")) << c.name << "\n" << log.dump();
    EXPECT_EQ(compare_fragments(reference, read_fragments(dir, sdc->basename, true)), "") << c.name;
    EXPECT_TRUE(bytes_of(fragment_sdm(dir, sdc->basename)) == referenceSdm) << c.name;
    EXPECT_TRUE(bytes_of(fragment_iqm(dir, sdc->basename)) == referenceIqm) << c.name;
  }
}

}  // namespace
