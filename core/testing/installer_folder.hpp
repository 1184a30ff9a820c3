// An installers folder for tests: installer files with a manifest signed by a test key.
#pragma once

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/account/ed25519.hpp"
#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/installers/installer_manifest.hpp"
#include "core/text.hpp"

namespace veldrune::testing {

struct TestInstaller {
  std::string os, arch, kind, file;
  std::string bytes;
  bool carried = true;  // the file is in the folder, not only listed
};

inline void write_test_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The manifest entry that lists the installer with its true size and SHA-256.
inline InstallerEntry entry_of(const TestInstaller& installer) {
  return {installer.os,   installer.arch,         installer.kind,
          installer.file, installer.bytes.size(), sha256_hex(installer.bytes)};
}

inline std::string manifest_text(const std::vector<InstallerEntry>& entries) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& e : entries) {
    nlohmann::json item = {{"os", e.os}, {"arch", e.arch}, {"kind", e.kind}, {"file", e.file}};
    if (e.size) item["size"] = *e.size;
    if (e.sha256) item["sha256"] = *e.sha256;
    files.push_back(item);
  }
  return nlohmann::json{{"files", files}}.dump(2);
}

// The seed in a key file of tests/tools/keys (base64 text); all zero when it cannot be read.
inline Ed25519Seed read_test_seed(const std::filesystem::path& key_file) {
  Ed25519Seed seed{};
  auto text = read_file(key_file);
  if (!text) return seed;
  auto bytes = base64_decode(trim_text(*text));
  if (bytes && bytes->size() == seed.size()) std::copy(bytes->begin(), bytes->end(), seed.begin());
  return seed;
}

// Writes manifest.json and manifest.json.sig, signed with `seed`.
inline void write_signed_manifest(const std::filesystem::path& folder, const std::string& text,
                                  const Ed25519Seed& seed) {
  write_test_file(folder / kInstallerManifestName, text);
  write_test_file(folder / kInstallerSignatureName,
                  base64_encode(ed25519_sign(seed, as_bytes(text))));
}

// The carried installers and a signed manifest listing every one of them.
inline void write_installer_folder(const std::filesystem::path& folder,
                                   const std::vector<TestInstaller>& installers,
                                   const Ed25519Seed& seed) {
  std::vector<InstallerEntry> entries;
  for (const auto& installer : installers) {
    entries.push_back(entry_of(installer));
    if (installer.carried) write_test_file(folder / installer.file, installer.bytes);
  }
  write_signed_manifest(folder, manifest_text(entries), seed);
}

}  // namespace veldrune::testing
