// Object storage against moto.
#include "platform/aws/s3_client.h"

#include "common/hash.h"
#include "support/cloud_fake.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A new fixture for each test makes its own deployment; s3 is built from cloud and d and so must
// be declared after them.
class S3ClientTest : public ::testing::Test {
 protected:
  CloudFake& cloud = CloudFake::instance();
  DeploymentSettings d = cloud.make_deployment();
  S3Client s3 = cloud.s3(d);
};

TEST_F(S3ClientTest, PutThenGetAndHeadWithMetadata) {
  ASSERT_TRUE(s3.put_object({d.log_bucket, "a/b.txt", "hello\n", "text/plain", {{"md5", "abc"}, {"origin", "test"}}}));
  auto got = s3.get_object(d.log_bucket, "a/b.txt");
  ASSERT_TRUE(got) << got.message();
  EXPECT_EQ(got.value().body, "hello\n");
  EXPECT_EQ(got.value().info.content_type, "text/plain");
  auto head = s3.head_object(d.log_bucket, "a/b.txt");
  ASSERT_TRUE(head) << head.message();
  // Five letters and the newline make 6 bytes.
  EXPECT_EQ(head.value().content_length, 6u);
  EXPECT_EQ(head.value().metadata.at("md5"), "abc");
  EXPECT_EQ(head.value().metadata.at("origin"), "test");
}

TEST_F(S3ClientTest, SeededArchiveListCarriesItsMd5) {
  auto head = s3.head_object(d.archive_list_bucket, kArchiveListKey);
  ASSERT_TRUE(head) << head.message();
  auto got = s3.get_object(d.archive_list_bucket, kArchiveListKey);
  ASSERT_TRUE(got);
  // The MD5 stored as metadata matches the body, so a HEAD request is enough to learn whether the
  // list has changed.
  EXPECT_EQ(head.value().metadata.at("md5"), md5_hex(got.value().body));
  auto sw = s3.get_object(d.archive_list_bucket, d.switch_object_key);
  ASSERT_TRUE(sw);
  EXPECT_EQ(sw.value().body, d.switch_text);
}

TEST_F(S3ClientTest, UnusualKeysRoundTrip) {
  // Each key has characters that can go wrong in a URL or a signature. An unencoded '?' or '#'
  // would end the path, "%20" must be encoded again or it would be read as a space, and the double
  // slash must not be collapsed. The body repeats the key, so a mix-up between objects would show.
  const char* keys[] = {"with space/and+plus=eq", "tilde~under_score.dot-dash", "unicode/\xc3\xa9t\xc3\xa9", "q?a&b#c",
                        "percent%20literal", "double//slash"};
  for (const char* key : keys) {
    ASSERT_TRUE(s3.put_object({d.log_bucket, key, key})) << key;
    auto got = s3.get_object(d.log_bucket, key);
    ASSERT_TRUE(got) << key << ": " << got.message();
    EXPECT_EQ(got.value().body, key);
  }
}

TEST_F(S3ClientTest, MissingObjectsAreErrors) {
  auto got = s3.get_object(d.log_bucket, "missing");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error_type(), "NoSuchKey");
  EXPECT_EQ(got.http_status(), 404);
  auto head = s3.head_object(d.log_bucket, "missing");
  ASSERT_FALSE(head);
  // A HEAD reply has no body and therefore no error code to read, so only the status is checked.
  EXPECT_EQ(head.http_status(), 404);
  auto bucket = s3.get_object("no-such-bucket-anywhere", "x");
  ASSERT_FALSE(bucket);
  EXPECT_EQ(bucket.error_type(), "NoSuchBucket");
}

TEST_F(S3ClientTest, StreamsAFewMegabytesIntoAFile) {
  // 5 MiB and 17 bytes, 5242897 in total, so the size is not a multiple of a usual buffer size and
  // the last piece is a short one.
  std::string body(5 * 1024 * 1024 + 17, '\0');
  // The fixed seed gives the same bytes on every run. They include zeros and line breaks, which
  // text handling would damage.
  std::mt19937 random(7);
  for (auto& c : body) c = static_cast<char>(random());
  ASSERT_TRUE(s3.put_object({d.archive_list_bucket, "big.bin", body}));
  TempDir dir;
  auto path = dir / "big.bin";
  auto got = s3.get_object_to_file(d.archive_list_bucket, "big.bin", path);
  ASSERT_TRUE(got) << got.message();
  EXPECT_EQ(std::filesystem::file_size(path), body.size());
  EXPECT_EQ(md5_file_hex(path), md5_hex(body));
}

TEST_F(S3ClientTest, FailedStreamLeavesNoFile) {
  TempDir dir;
  auto path = dir / "missing.bin";
  auto got = s3.get_object_to_file(d.archive_list_bucket, "missing.bin", path);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error_type(), "NoSuchKey");
  // The error reply must not leave an empty file or its own body behind, because a caller could
  // take that for the object.
  EXPECT_FALSE(std::filesystem::exists(path));
  // A directory that does not exist is a local error, before any request.
  auto local = s3.get_object_to_file(d.archive_list_bucket, kArchiveListKey, dir / "no" / "dir");
  // The object exists in the bucket, so the missing parent directory is the only cause of this
  // failure.
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error_type(), kErrorLocalFile);
}

}  // namespace

namespace {

// A forked child that exits normally must leave the parent's servers running.
TEST(CloudFakeProcess, AForkedChildLeavesTheServersRunning) {
  // The instance must exist before the fork, so that the child inherits a copy and destroys it on
  // exit.
  auto& cloud = CloudFake::instance();
  DeploymentSettings d = cloud.make_deployment();
  pid_t child = fork();
  if (child == 0) std::exit(0);  // runs the static destructors
  ASSERT_GT(child, 0);
  int status = 0;
  // Waiting for the child ensures that its destructors have finished before the servers are tried.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(cloud.s3(d).get_object(d.archive_list_bucket, d.switch_object_key));
}

}  // namespace
