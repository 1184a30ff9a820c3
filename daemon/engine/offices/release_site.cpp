#include "daemon/engine/offices/release_site.hpp"

#include <cstdlib>

#include "core/files.hpp"
#include "core/release_signature.hpp"

#ifndef VELDRUNE_DOWNLOAD_SITE
#define VELDRUNE_DOWNLOAD_SITE "https://veldrune.halvek.com"
#endif
#ifndef VELDRUNE_UPDATE_KEY
#define VELDRUNE_UPDATE_KEY "N00E3APDsD38LmxBvFnO3UeaZeFkNqUjUNQAmvw6xKY="
#endif

namespace veldrune {

namespace {

// The public half of tests/tools/keys/update-test-key (its private half signs the test site's
// files). Release builds do not carry it, so no test signature can pass there.
#ifdef VELDRUNE_TEST_UPDATE_KEY
constexpr const char* kTestKey = VELDRUNE_TEST_UPDATE_KEY;
#else
constexpr const char* kTestKey = nullptr;
#endif

ReleaseSite site_at(const std::string& root, const char* key_text) {
  auto key = decode_release_key(key_text);
  if (!key) std::abort();  // a build setting, checked by the tests of every build
  return ReleaseSite{
      .display_name = root.substr(root.find("://") == std::string::npos ? 0 : root.find("://") + 3),
      .base = root + "/download/",
      .update_manifest = root + "/download/update.json",
      .install_script = root + "/install.sh",
      .key = *key,
  };
}

}  // namespace

ReleaseSite release_site(bool test_platform) {
  if (test_platform && kTestKey) {
    auto root = env_var("VELDRUNE_TEST_DOWNLOAD_SITE");
    if (root && !root->empty()) return site_at(*root, kTestKey);
  }
  return site_at(VELDRUNE_DOWNLOAD_SITE, VELDRUNE_UPDATE_KEY);
}

}  // namespace veldrune
