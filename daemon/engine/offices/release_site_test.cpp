#include "daemon/engine/offices/release_site.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "core/release_signature.hpp"

namespace veldrune {
namespace {

std::string read_key(const char* name) {
  std::ifstream in(std::string(VELDRUNE_SOURCE_DIR) + "/tests/tools/keys/" + name);
  std::string text;
  std::getline(in, text);
  return text;
}

TEST(ReleaseSite, TheTestSiteAndKeyServeOnlyTheTestPlatform) {
  ::setenv("VELDRUNE_TEST_DOWNLOAD_SITE", "https://127.0.0.1:8443", 1);
  ReleaseSite real = release_site(false);
  ReleaseSite test = release_site(true);
  ::unsetenv("VELDRUNE_TEST_DOWNLOAD_SITE");

  EXPECT_EQ(real.base, "https://veldrune.halvek.com/download/");
  EXPECT_NE(real.key, test.key);
  EXPECT_EQ(test.base, "https://127.0.0.1:8443/download/");
  EXPECT_EQ(test.update_manifest, "https://127.0.0.1:8443/download/update.json");
  EXPECT_EQ(test.install_script, "https://127.0.0.1:8443/install.sh");

  // The test site's private key signs what the test platform accepts.
  auto seed = decode_release_key(read_key("update-test-key"));
  ASSERT_TRUE(seed);
  EXPECT_EQ(ed25519_public_key(*seed), test.key);
  EXPECT_EQ(release_site(true).key, real.key) << "without a test site the release key holds";
}

}  // namespace
}  // namespace veldrune
