// One computer's worth of engine for multi-process tests: a private HOME, config, data and
// pipe folder, the scripted test platform, and an engine that always runs inside its own
// network namespace (it broadcasts; the host network is never used).
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/testing/temp_dir.hpp"
#include "tests/harness/process.hpp"

namespace veldrune::testing {

// The built veldrune-agent.
std::string agent_path();

// Fails the calling test (gtest FAIL) when private network namespaces cannot be made here.
// Tests never fall back to the host network.
bool network_namespaces_work(std::string* why);

class AgentSandbox {
 public:
  AgentSandbox();

  std::filesystem::path home() const { return root_.path() / "home"; }
  std::filesystem::path config_dir() const { return root_.path() / "config" / "Veldrune"; }
  std::filesystem::path data_dir() const { return root_.path() / "data" / "Veldrune"; }
  std::filesystem::path log_path() const { return data_dir() / "Logs" / "agent.log"; }
  std::filesystem::path state_path() const { return data_dir() / "peer-features-state.json"; }
  std::filesystem::path config_path() const { return config_dir() / "config.json"; }

  // The environment every process of this sandbox gets (also the client's).
  Env env() const { return env_; }
  void set_env(const std::string& key, const std::string& value) { env_[key] = value; }
  void unset_env(const std::string& key) { env_.erase(key); }

  // Starts `veldrune-agent run ARGS...` in a fresh network namespace with only loopback
  // (left down with Loopback::down: a computer whose loopback interface is off).
  enum class Loopback { up, down };
  Child start_engine(const std::vector<std::string>& args = {},
                     Loopback loopback = Loopback::up) const;
  // Runs a client command of veldrune-agent (no network needed) to its end.
  CommandResult client(const std::vector<std::string>& args,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // The same with `input` on the client's standard input.
  CommandResult client_with_input(const std::vector<std::string>& args,
                                  std::string_view input) const;

  std::string log_text() const { return read_text(log_path()); }
  // How many times the text occurs in the log.
  std::size_t log_count(std::string_view text) const;
  bool wait_for_log(const std::string& text, std::chrono::milliseconds limit) const;
  // Waits until the engine listens on its command pipe.
  bool wait_until_listening(std::chrono::milliseconds limit = std::chrono::seconds(15)) const;

  std::filesystem::path engine_out() const { return root_.path() / "engine.out"; }
  std::filesystem::path engine_err() const { return root_.path() / "engine.err"; }

 private:
  TempDir root_;
  Env env_;
};

// The engine's state document as last written; a value that is not an object when it cannot
// be read yet.
nlohmann::json state_document(const AgentSandbox& box);
// The member of an object, or an empty array when the object or the member is missing.
nlohmann::json member_or_empty(const nlohmann::json& doc, const char* key);

// Sends `word` with the arguments and a fresh request id among them, and waits up to `limit`
// for the answer the engine records in the state document ({"ok", "message", ...}); null when
// none came.
nlohmann::json command_answer(const AgentSandbox& box, const std::string& word, nlohmann::json args,
                              std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace veldrune::testing
