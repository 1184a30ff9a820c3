#include "tests/harness/agent.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "core/testing/log_lines.hpp"

namespace veldrune::testing {

std::string agent_path() { return VELDRUNE_AGENT_PATH; }

static std::vector<std::string> in_private_network(std::vector<std::string> command,
                                                   bool loopback_up = true) {
  const char* script = loopback_up ? "ip link set lo up || exit 99; exec \"$@\"" : "exec \"$@\"";
  std::vector<std::string> argv = {"unshare", "--net", "--", "sh", "-c", script, "netns"};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

bool network_namespaces_work(std::string* why) {
  Env env = {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/sbin:/usr/bin:/sbin:/bin"}};
  auto result = run_command(in_private_network({"true"}), env, std::chrono::seconds(10));
  if (result.status == 0) return true;
  if (why) *why = "cannot create a private network namespace (unshare --net): " + result.err;
  return false;
}

AgentSandbox::AgentSandbox() {
  std::filesystem::create_directories(home());
  std::filesystem::create_directories(root_.path() / "tmp");
  const char* path = std::getenv("PATH");
  env_ = {
      {"PATH", path ? path : "/usr/sbin:/usr/bin:/sbin:/bin"},
      {"HOME", home().string()},
      {"XDG_CONFIG_HOME", (root_.path() / "config").string()},
      {"XDG_DATA_HOME", (root_.path() / "data").string()},
      {"TMPDIR", (root_.path() / "tmp").string()},
      {"VELDRUNE_TEST_PLATFORM", "fake"},
      {"VELDRUNE_NO_WATCHDOG", "1"},
  };
  for (const char* passed : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(passed)) env_[passed] = value;
  }
}

Child AgentSandbox::start_engine(const std::vector<std::string>& args, Loopback loopback) const {
  std::vector<std::string> command = {agent_path(), "run"};
  command.insert(command.end(), args.begin(), args.end());
  return Child(in_private_network(command, loopback == Loopback::up), env_, engine_out(),
               engine_err());
}

CommandResult AgentSandbox::client(const std::vector<std::string>& args,
                                   std::chrono::milliseconds limit) const {
  std::vector<std::string> command = {agent_path()};
  command.insert(command.end(), args.begin(), args.end());
  return run_command(command, env_, limit);
}

CommandResult AgentSandbox::client_with_input(const std::vector<std::string>& args,
                                              std::string_view input) const {
  std::vector<std::string> command = {agent_path()};
  command.insert(command.end(), args.begin(), args.end());
  return run_command(command, env_, std::chrono::seconds(20), input);
}

std::size_t AgentSandbox::log_count(std::string_view text) const {
  return occurrences(log_text(), text);
}

bool AgentSandbox::wait_for_log(const std::string& text, std::chrono::milliseconds limit) const {
  return eventually([&] { return log_text().find(text) != std::string::npos; }, limit);
}

bool AgentSandbox::wait_until_listening(std::chrono::milliseconds limit) const {
  return wait_for_log("Listening for commands on pipe", limit);
}

nlohmann::json state_document(const AgentSandbox& box) {
  return nlohmann::json::parse(read_text(box.state_path()), nullptr, false);
}

nlohmann::json member_or_empty(const nlohmann::json& doc, const char* key) {
  return doc.is_object() && doc.contains(key) ? doc[key] : nlohmann::json::array();
}

nlohmann::json command_answer(const AgentSandbox& box, const std::string& word, nlohmann::json args,
                              std::chrono::milliseconds limit) {
  static std::atomic<std::uint32_t> counter{0};
  const std::string rid = fmt::format("{:012x}", 0xabc000000 + ++counter);
  args["rid"] = rid;
  EXPECT_EQ(box.client({"send", word + ":" + args.dump()}).status, 0) << word;
  nlohmann::json found;
  eventually(
      [&] {
        nlohmann::json results = member_or_empty(state_document(box), "results");
        if (!results.is_object() || !results.contains(rid)) return false;
        found = results[rid];
        return true;
      },
      limit);
  return found;
}

}  // namespace veldrune::testing
