// HTTPS endpoints: verified always, a private CA trusted only through the CA file.
#include "platform/aws/s3_client.h"

#include "support/nginx_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace {

TEST(CloudTls, APrivateCaIsTrustedOnlyThroughTheCaFile) {
  TempDir dir;
  NginxServer nginx(dir.path());
  nginx.put_file("object.txt", "over TLS");
  auto keys = std::make_shared<StaticCredentialsProvider>(AwsCredentials{"AKIDLOCAL", "secretlocal", ""});
  CloudConfig config;
  config.endpoint_overrides = {{"s3", nginx.url("")}};
  config.max_attempts = 1;

  // Path-style: bucket "files", key "object.txt" is nginx's /files/object.txt.
  auto untrusted = S3Client(config, keys).get_object("files", "object.txt");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error_type(), kErrorNetwork);
  EXPECT_NE(untrusted.message().find("certificate"), std::string::npos) << untrusted.message();

  config.ca_file = nginx.ca_file().string();
  auto trusted = S3Client(config, keys).get_object("files", "object.txt");
  ASSERT_TRUE(trusted) << trusted.message();
  EXPECT_EQ(trusted.value().body, "over TLS");
}

}  // namespace
