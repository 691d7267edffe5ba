#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser_fixture.h"

namespace {

// Object "A": three consecutive 100 s recordings at 1000 MHz and one at
// 1187.5 MHz during the middle one; object "B": one file. 2e9 bytes each.
const char* const kBandList = R"({"oda_files": [
  {"object": "A", "center_frequency": 1000.0, "bandwidth": 187.5, "start_utc": 0.0, "duration": 100.0, "size_bytes": 2000000000, "md5_sum": "0"},
  {"object": "A", "center_frequency": 1000.0, "bandwidth": 187.5, "start_utc": 100.0, "duration": 100.0, "size_bytes": 2000000000, "md5_sum": "1"},
  {"object": "A", "center_frequency": 1000.0, "bandwidth": 187.5, "start_utc": 200.0, "duration": 100.0, "size_bytes": 2000000000, "md5_sum": "2"},
  {"object": "A", "center_frequency": 1187.5, "bandwidth": 187.5, "start_utc": 100.0, "duration": 100.0, "size_bytes": 2000000000, "md5_sum": "3"},
  {"object": "B", "center_frequency": 1400.0, "bandwidth": 187.5, "start_utc": 0.0, "duration": 100.0, "size_bytes": 2000000000, "md5_sum": "4"}
]})";

}  // namespace

class SkyCentralSelection : public BrowserFixture {
 protected:
  void SetUp() override {
    BrowserFixture::SetUp();
    write_list(kBandList);
    run_query();
    const auto objects = browser().objects();
    ASSERT_TRUE(objects);
    ASSERT_EQ(objects->size(), 2u);
    a = (*objects)[0];
    b = (*objects)[1];
    a_files.assign(a->files->begin(), a->files->end());
    b_file = *b->files->begin();
  }

  std::string allowed() const {
    std::string text;
    for (const auto& f : a_files) text += f->allowed ? 'T' : 'F';
    return text;
  }

  std::shared_ptr<ODAObject> a, b;
  std::vector<std::shared_ptr<OpenDataArchiveFile>> a_files;  // 1000@0, 1000@100, 1000@200, 1187.5@100
  std::shared_ptr<OpenDataArchiveFile> b_file;
};

TEST_F(SkyCentralSelection, AddAndRemoveRecomputeTheRule) {
  SkyCentral& sky = browser();
  sky.select_object(a);
  EXPECT_EQ(sky.plot_axis_flags, 2048);
  EXPECT_EQ(allowed(), "TTTT");

  EXPECT_EQ(sky.add_to_next_collection(a_files[1]), nullptr);
  EXPECT_TRUE(a_files[1]->selected);
  EXPECT_EQ(sky.next_collection_object_name(), "A");
  EXPECT_EQ(allowed(), "TTTT");  // both neighbours and the simultaneous band
  // The estimate was refreshed under the selection mutex.
  EXPECT_DOUBLE_EQ(sky.download_size_gb, 2.0);

  sky.remove_from_next_collection(a_files[1]);
  EXPECT_FALSE(a_files[1]->selected);
  EXPECT_EQ(sky.next_collection_object_name(), "");
  EXPECT_TRUE(sky.next_collection_files().empty());
  EXPECT_EQ(allowed(), "TTTT");
  EXPECT_EQ(sky.download_size_gb, 0.0);

  EXPECT_EQ(sky.add_to_next_collection(a_files[0]), nullptr);
  EXPECT_EQ(allowed(), "TTFF");
  EXPECT_EQ(sky.add_to_next_collection(a_files[1]), nullptr);
  EXPECT_EQ(allowed(), "TTTT");
  // Admissions last only while a member still gives them.
  sky.remove_from_next_collection(a_files[0]);
  EXPECT_EQ(allowed(), "TTTT");
  sky.remove_from_next_collection(a_files[1]);
  EXPECT_EQ(sky.add_to_next_collection(a_files[2]), nullptr);
  EXPECT_EQ(allowed(), "FTTF");
  EXPECT_DOUBLE_EQ(sky.download_size_gb, 2.0);
  EXPECT_DOUBLE_EQ(sky.collection_size_gb, 302.0);
}

TEST_F(SkyCentralSelection, AnotherObjectsFileIsASwitchRequest) {
  SkyCentral& sky = browser();
  sky.select_object(a);
  ASSERT_EQ(sky.add_to_next_collection(a_files[0]), nullptr);

  // Viewing B: its file may be clicked, and comes back as a request.
  sky.select_object(b);
  EXPECT_TRUE(b_file->allowed);
  EXPECT_EQ(sky.add_to_next_collection(b_file), b_file);
  EXPECT_FALSE(b_file->selected);
  EXPECT_EQ(sky.next_collection_object_name(), "A");
  EXPECT_EQ(sky.next_collection_files().size(), 1u);

  // "Yes": exactly that file remains.
  sky.switch_next_collection(b_file);
  EXPECT_TRUE(b_file->selected);
  EXPECT_FALSE(a_files[0]->selected);
  EXPECT_EQ(sky.next_collection_object_name(), "B");
  const auto members = sky.next_collection_files();
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(*members.begin(), b_file);
}

// Coming back to the object the collection is made of must not admit
// non-neighbours; another object stays clickable so the prompt is reachable.
TEST_F(SkyCentralSelection, ReselectingTheCollectionsObjectKeepsTheRule) {
  SkyCentral& sky = browser();
  sky.select_object(a);
  ASSERT_EQ(sky.add_to_next_collection(a_files[0]), nullptr);
  ASSERT_EQ(allowed(), "TTFF");
  sky.select_object(b);
  sky.select_object(a);
  EXPECT_EQ(allowed(), "TTFF");
  EXPECT_FALSE(a_files[2]->allowed);
}
