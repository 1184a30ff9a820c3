// Where this build's releases come from, and the key they are signed with. The addresses and
// the key are settings of the build (cmake -DVELDRUNE_DOWNLOAD_SITE=... -DVELDRUNE_UPDATE_KEY=...).
// On the test platform VELDRUNE_TEST_DOWNLOAD_SITE points every address at a test's own site;
// only a test build (VELDRUNE_TESTS) carries the test key, and only the test platform uses it.
#pragma once

#include <string>

#include "core/account/ed25519.hpp"

namespace veldrune {

struct ReleaseSite {
  std::string display_name;  // how notices and failure texts name the site
  std::string base;          // the installers' folder on the site, ending in "/download/"
  std::string update_manifest;  // address of the update manifest; its signature is at + ".sig"
  std::string install_script;   // address of install.sh; its signature is at + ".sig"
  Ed25519PublicKey key;
};

ReleaseSite release_site(bool test_platform);

}  // namespace veldrune
