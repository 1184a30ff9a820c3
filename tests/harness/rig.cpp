#include "tests/harness/rig.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "core/files.hpp"
#include "core/text_parts.hpp"

namespace veldrune::testing {
namespace {

constexpr const char* kNetnsDir = "/run/netns";
constexpr const char* kSubnet = "10.231.1.";
constexpr std::size_t kMostHosts = 200;

Env tool_env() {
  const char* path = std::getenv("PATH");
  std::string text = path ? path : "/usr/bin:/bin";
  return {{"PATH", text + ":/usr/sbin:/sbin"}};
}

std::string first_line(const std::string& text) {
  auto end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end);
}

// Runs `ip ARGS`; a failure names the command and what ip said.
std::expected<void, std::string> ip(const std::vector<std::string>& args) {
  auto result = run_ip(args);
  if (result.status == 0) return {};
  std::string command = "ip";
  for (const auto& a : args) command += " " + a;
  return std::unexpected(
      fmt::format("`{}` failed (status {}): {}", command, result.status, first_line(result.err)));
}

// Kills every process still inside a namespace so removing it really frees it.
void kill_inside(const std::string& netns) {
  auto listed = run_ip({"netns", "pids", netns});
  if (listed.status != 0) return;
  for (auto line : text_lines(listed.out)) {
    if (auto pid = parse_decimal<pid_t>(line); pid && *pid > 1 && *pid != ::getpid()) {
      ::kill(*pid, SIGKILL);
    }
  }
}

void remove_netns(const std::string& netns) {
  kill_inside(netns);
  run_ip({"netns", "del", netns});
}

// The pid encoded in "vr-<pid>-...", if the name has that form.
std::optional<pid_t> owner_pid(const std::string& name) {
  if (!name.starts_with("vr-")) return std::nullopt;
  auto rest = std::string_view(name).substr(3);
  auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto pid = parse_decimal<pid_t>(rest.substr(0, dash));
  if (!pid || *pid <= 0) return std::nullopt;
  return pid;
}

std::string next_prefix() {
  static std::atomic<unsigned> counter{0};
  return fmt::format("vr-{}-{}", ::getpid(), counter++);
}

}  // namespace

CommandResult run_ip(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, tool_env(), limit);
}

std::expected<void, std::string> run_in_netns(const std::string& netns,
                                              const std::function<void()>& work) {
  // Entering a network namespace is per thread; a throw-away thread keeps the caller's own.
  std::expected<void, std::string> result;
  std::thread worker([&] {
    std::string path = fmt::format("{}/{}", kNetnsDir, netns);
    UniqueFd ns(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns) {
      result = std::unexpected(fmt::format("cannot open {}: {}", path, errno_text(errno)));
      return;
    }
    if (::setns(ns.get(), CLONE_NEWNET) != 0) {
      result = std::unexpected(fmt::format("cannot enter {}: {}", netns, errno_text(errno)));
      return;
    }
    work();
  });
  worker.join();
  return result;
}

std::expected<UniqueFd, std::string> socket_in_netns(const std::string& netns, int type) {
  std::expected<UniqueFd, std::string> result = std::unexpected(std::string("not run"));
  auto entered = run_in_netns(netns, [&] {
    UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    if (!fd) {
      result = std::unexpected(fmt::format("socket in {}: {}", netns, errno_text(errno)));
      return;
    }
    result = std::move(fd);
  });
  if (!entered) return std::unexpected(entered.error());
  return result;
}

std::set<std::string> listed_computers(const RigHost& host) {
  std::set<std::string> ids;
  auto doc = nlohmann::json::parse(read_text(host.box().state_path()), nullptr, false);
  if (!doc.is_object() || !doc["computers"].is_array()) return ids;
  for (const auto& c : doc["computers"]) {
    if (c.is_object() && c["node_id"].is_string()) ids.insert(c["node_id"].get<std::string>());
  }
  return ids;
}

std::string node_id_of(const RigHost& host) {
  auto config = nlohmann::json::parse(read_text(host.box().config_path()), nullptr, false);
  if (!config.is_object() || !config["NodeId"].is_string()) return "";
  return config["NodeId"].get<std::string>();
}

std::expected<std::vector<Child>, std::string> start_engines_that_meet(
    Rig& rig, const std::vector<std::string>& args) {
  std::vector<Child> engines;
  for (std::size_t i = 0; i < rig.size(); ++i) engines.push_back(rig.host(i).start_engine(args));
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < rig.size(); ++i) {
    if (!rig.host(i).box().wait_until_listening()) {
      return std::unexpected(
          fmt::format("{} did not start: {}", rig.host(i).name(), rig.host(i).box().log_text()));
    }
    ids.push_back(node_id_of(rig.host(i)));
  }
  for (std::size_t i = 0; i < rig.size(); ++i) {
    for (std::size_t j = 0; j < rig.size(); ++j) {
      if (i == j) continue;
      if (!eventually([&] { return listed_computers(rig.host(i)).contains(ids[j]); },
                      std::chrono::seconds(15))) {
        return std::unexpected(
            fmt::format("{} never listed {}", rig.host(i).name(), rig.host(j).name()));
      }
    }
  }
  return engines;
}

std::expected<void, std::string> allow_each_other(const RigHost& a, const RigHost& b,
                                                  const std::string& level) {
  for (auto [host, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    auto allowed = host->client({"allow", node_id_of(*other), level});
    if (allowed.status != 0) {
      return std::unexpected(fmt::format("{} did not allow {} ({}): {}", host->name(),
                                         other->name(), allowed.status, allowed.err));
    }
  }
  return {};
}

void remove_stale_rig_namespaces() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(kNetnsDir, ec)) {
    std::string name = entry.path().filename().string();
    auto pid = owner_pid(name);
    if (!pid || *pid == ::getpid()) continue;
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    remove_netns(name);
  }
}

RigHost::RigHost(std::string netns, std::string address, std::string name)
    : netns_(std::move(netns)), address_(std::move(address)), name_(std::move(name)) {}

Child RigHost::start_engine(const std::vector<std::string>& args) const {
  // A UTS namespace of its own gives each engine its own computer name; `unshare` runs the
  // shell only once that namespace exists, so the real host name is never written.
  std::vector<std::string> argv = {
      "ip",      "netns",
      "exec",    netns_,
      "unshare", "--uts",
      "--",      "sh",
      "-c",      "printf %s \"$0\" > /proc/sys/kernel/hostname || exit 99; exec \"$@\"",
      name_,     agent_path(),
      "run"};
  argv.insert(argv.end(), args.begin(), args.end());
  Env env = box_.env();
  env["PATH"] = tool_env()["PATH"];
  return Child(argv, env, box_.engine_out(), box_.engine_err());
}

Child RigHost::start_program(const std::vector<std::string>& argv, const std::filesystem::path& out,
                             const std::filesystem::path& err) const {
  std::vector<std::string> args = {"ip", "netns", "exec", netns_};
  args.insert(args.end(), argv.begin(), argv.end());
  return Child(args, tool_env(), out, err);
}

CommandResult RigHost::run(const std::vector<std::string>& argv,
                           std::chrono::milliseconds limit) const {
  std::vector<std::string> args = {"netns", "exec", netns_};
  args.insert(args.end(), argv.begin(), argv.end());
  return run_ip(args, limit);
}

std::expected<UniqueFd, std::string> RigHost::socket(int type) const {
  return socket_in_netns(netns_, type);
}

Rig::Rig(std::string prefix) : prefix_(std::move(prefix)), switch_netns_(prefix_ + "-sw") {}

std::expected<std::unique_ptr<Rig>, std::string> Rig::create(std::size_t hosts) {
  if (hosts == 0 || hosts > kMostHosts) {
    return std::unexpected(fmt::format("a rig has 1 to {} hosts, not {}", kMostHosts, hosts));
  }
  remove_stale_rig_namespaces();
  std::unique_ptr<Rig> rig(new Rig(next_prefix()));
  if (auto built = rig->build(hosts); !built) {
    return std::unexpected(
        "cannot build the test network of network namespaces (needs root and iproute2; the "
        "tests never fall back to the host network): " +
        built.error());
  }
  return rig;
}

std::expected<void, std::string> Rig::build(std::size_t hosts) {
  if (auto made = ip({"netns", "add", switch_netns_}); !made) return made;
  switch_made_ = true;
  // Multicast snooping off: the bridge floods multicast like a plain switch would.
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"-n", switch_netns_, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"},
           {"-n", switch_netns_, "link", "set", "br0", "up"}}) {
    if (auto done = ip(step); !done) return done;
  }
  for (std::size_t i = 0; i < hosts; ++i) {
    if (auto added = add_host(i); !added) return added;
  }
  return {};
}

std::expected<void, std::string> Rig::add_host(std::size_t i) {
  std::string netns = fmt::format("{}-{}", prefix_, i);
  std::string address = fmt::format("{}{}", kSubnet, i + 1);
  if (auto made = ip({"netns", "add", netns}); !made) return made;
  hosts_.push_back(std::make_unique<RigHost>(netns, address, fmt::format("computer-{}", i + 1)));
  // Both ends of the veth pair are born inside namespaces; neither ever shows in the host's.
  std::string port = fmt::format("p{}", i);
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"-n", switch_netns_, "link", "add", port, "type", "veth", "peer", "name", "eth0",
            "netns", netns},
           {"-n", switch_netns_, "link", "set", port, "master", "br0", "up"},
           {"-n", netns, "link", "set", "lo", "up"},
           {"-n", netns, "addr", "add", address + "/24", "dev", "eth0"},
           {"-n", netns, "link", "set", "eth0", "up"},
           {"-n", netns, "route", "add", "default", "dev", "eth0"}}) {
    if (auto done = ip(step); !done) return done;
  }
  return {};
}

std::expected<void, std::string> Rig::set_link(std::size_t host, bool up) {
  if (host >= hosts_.size()) return std::unexpected("no such host");
  return ip({"-n", switch_netns_, "link", "set", fmt::format("p{}", host), up ? "up" : "down"});
}

std::vector<std::string> Rig::netns_names() const {
  std::vector<std::string> names;
  for (const auto& host : hosts_) names.push_back(host->netns());
  if (switch_made_) names.push_back(switch_netns_);
  return names;
}

Rig::~Rig() {
  for (const auto& name : netns_names()) remove_netns(name);
}

}  // namespace veldrune::testing
