// Several computers on one LAN for multi-process tests: each host is a network namespace with
// one interface "eth0" (10.231.1.N/24, default route on it so 255.255.255.255 broadcasts go out)
// plugged into a bridge that lives in a namespace of its own. Nothing is ever created in, or
// changed on, the network of the machine running the tests.
//
// Namespaces are named "vr-<pid>-<counter>-<host>" and "vr-<pid>-<counter>-sw", so parallel
// test processes never collide and leftovers of a killed run can be recognised by their dead
// owner and removed.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/unique_fd.hpp"
#include "tests/harness/agent.hpp"
#include "tests/harness/process.hpp"

namespace veldrune::testing {

// One computer of a rig: its own HOME, config, data and pipe folder (an AgentSandbox) and its
// own network namespace, where its engine runs.
class RigHost {
 public:
  RigHost(std::string netns, std::string address, std::string name);
  RigHost(const RigHost&) = delete;
  RigHost& operator=(const RigHost&) = delete;

  const std::string& netns() const { return netns_; }
  // The IPv4 address of its "eth0", e.g. "10.231.1.1".
  const std::string& address() const { return address_; }
  // Its host name as its engine sees it ("computer-1", ...).
  const std::string& name() const { return name_; }

  AgentSandbox& box() { return box_; }
  const AgentSandbox& box() const { return box_; }

  // Starts `veldrune-agent run ARGS...` inside this host's namespace, with its own host name.
  Child start_engine(const std::vector<std::string>& args = {}) const;
  // Starts another program inside this host's namespace; its output goes to the files.
  Child start_program(const std::vector<std::string>& argv, const std::filesystem::path& out,
                      const std::filesystem::path& err) const;
  // Runs a client command of veldrune-agent; it talks over the pipe, so it runs outside.
  CommandResult client(const std::vector<std::string>& args,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return box_.client(args, limit);
  }
  // Runs any command inside this host's namespace to its end.
  CommandResult run(const std::vector<std::string>& argv,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // A socket (SOCK_DGRAM or SOCK_STREAM, IPv4) that belongs to this host's network.
  std::expected<UniqueFd, std::string> socket(int type) const;

 private:
  std::string netns_;
  std::string address_;
  std::string name_;
  AgentSandbox box_;
};

class Rig {
 public:
  // Builds `hosts` hosts on one bridge (1 to 200). Fails with a readable reason when network
  // namespaces cannot be made here (it needs root and iproute2); never falls back to the host
  // network. Also sweeps away namespaces left by earlier runs whose process is gone.
  static std::expected<std::unique_ptr<Rig>, std::string> create(std::size_t hosts);

  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  // Kills whatever still runs in the rig's namespaces, then removes them (and with them the
  // bridge and the veth pairs) and the hosts' folders.
  ~Rig();

  std::size_t size() const { return hosts_.size(); }
  RigHost& host(std::size_t i) { return *hosts_.at(i); }
  const RigHost& host(std::size_t i) const { return *hosts_.at(i); }
  const std::string& switch_netns() const { return switch_netns_; }
  // Unplugs the host's cable from the bridge (false) or plugs it in again (true): the host
  // keeps its address and routes, and hears nothing of the others meanwhile.
  std::expected<void, std::string> set_link(std::size_t host, bool up);
  // Every namespace the rig made, the switch last.
  std::vector<std::string> netns_names() const;

 private:
  explicit Rig(std::string prefix);
  std::expected<void, std::string> build(std::size_t hosts);
  std::expected<void, std::string> add_host(std::size_t i);

  std::string prefix_;
  std::string switch_netns_;
  bool switch_made_ = false;
  std::vector<std::unique_ptr<RigHost>> hosts_;
};

// The node ids the host's engine lists under `computers` in its state document.
std::set<std::string> listed_computers(const RigHost& host);
// The NodeId in the host's config.json; empty before its engine wrote one.
std::string node_id_of(const RigHost& host);

// Starts the engine of every host (with `args`) and waits until each lists all the others.
// The engines in host order, or the reason when one did not start or see the others in time.
std::expected<std::vector<Child>, std::string> start_engines_that_meet(
    Rig& rig, const std::vector<std::string>& args = {});

// Makes each of the two trust the other at `level` ("monitor" or "tools"), as the user would
// with the client; the reason when either refuses.
std::expected<void, std::string> allow_each_other(const RigHost& a, const RigHost& b,
                                                  const std::string& level);

// Removes "vr-<pid>-..." namespaces whose <pid> no longer exists, killing what still runs in
// them first. Namespaces of live processes (other test runs) are left alone.
void remove_stale_rig_namespaces();

// Runs `ip ARGS...` (PATH plus /usr/sbin and /sbin).
CommandResult run_ip(const std::vector<std::string>& args,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs `work` on a short-lived thread inside the named network namespace, so the calling
// thread stays where it is; fails when the namespace cannot be entered (`work` does not run).
std::expected<void, std::string> run_in_netns(const std::string& netns,
                                              const std::function<void()>& work);

// A socket created from within the named network namespace; the calling thread stays where it
// is (a short-lived thread enters the namespace).
std::expected<UniqueFd, std::string> socket_in_netns(const std::string& netns, int type);

}  // namespace veldrune::testing
