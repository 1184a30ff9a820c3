// Figures of discovery between real engines: the time until N engines (3 and 10) all list
// each other, and the idle CPU and resident memory of one engine among ten. Prints figures;
// asserts nothing.
//
// Every engine runs in a network namespace of its own, plugged into a bridge that lives in
// another namespace; the machine's own network is never touched. Namespaces are named
// "vr-<pid>-bench-..." so that a later test run sweeps them away should this process be
// killed before it cleans up.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proc_stats.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using veldrune::bench::cpu_ticks;
using veldrune::bench::read_all;
using veldrune::bench::rss_kib;

std::atomic<bool> interrupted{false};

void on_signal(int) { interrupted = true; }

std::string tool_path() {
  const char* path = std::getenv("PATH");
  return std::string(path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
}

// Starts argv with exactly `env`, output to `out` (or /dev/null).
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const fs::path& out = "/dev/null") {
  std::vector<std::string> env_text;
  for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
  }
  if (null >= 0) ::dup2(null, STDIN_FILENO);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  ::setenv("PATH", tool_path().c_str(), 1);  // for execvpe's own search only
  ::execvpe(args[0], args.data(), envp.data());
  ::_exit(127);
}

// The exit status, or none when the process still runs after `limit` (it is then left alone).
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0) return -1;
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// Runs a command to its end; killed after 20 s.
int run(const std::vector<std::string>& argv,
        const std::map<std::string, std::string>& env = {{"PATH", tool_path()}}) {
  pid_t pid = spawn(argv, env);
  if (pid < 0) return -1;
  if (auto status = wait_for(pid, 20s)) return *status;
  ::kill(pid, SIGKILL);
  wait_for(pid, 5s);
  return -1;
}

int ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  return run(args);
}

// One engine's private folders and environment.
struct Sandbox {
  fs::path root;
  std::map<std::string, std::string> env;

  explicit Sandbox(fs::path dir) : root(std::move(dir)) {
    fs::create_directories(root / "home");
    fs::create_directories(root / "tmp");
    env = {{"PATH", tool_path()},
           {"HOME", (root / "home").string()},
           {"XDG_CONFIG_HOME", (root / "config").string()},
           {"XDG_DATA_HOME", (root / "data").string()},
           {"TMPDIR", (root / "tmp").string()},
           {"VELDRUNE_TEST_PLATFORM", "fake"},
           {"VELDRUNE_NO_WATCHDOG", "1"}};
  }
  fs::path data() const { return root / "data" / "Veldrune"; }
  std::string log() const { return read_all(data() / "Logs" / "agent.log"); }
  bool listening() const {
    return log().find("Listening for commands on pipe") != std::string::npos;
  }
  std::string node_id() const {
    auto config = nlohmann::json::parse(read_all(root / "config" / "Veldrune" / "config.json"),
                                        nullptr, false);
    if (!config.is_object() || !config["NodeId"].is_string()) return "";
    return config["NodeId"].get<std::string>();
  }
  std::set<std::string> listed() const {
    std::set<std::string> ids;
    auto doc = nlohmann::json::parse(read_all(data() / "peer-features-state.json"), nullptr, false);
    if (!doc.is_object() || !doc["computers"].is_array()) return ids;
    for (const auto& c : doc["computers"]) {
      if (c.is_object() && c["node_id"].is_string()) ids.insert(c["node_id"].get<std::string>());
    }
    return ids;
  }
};

// Hosts on one bridge, engines in them; everything is removed on destruction, also after a
// failure part-way.
class Lan {
 public:
  explicit Lan(fs::path dir)
      : dir_(std::move(dir)), prefix_(fmt::format("vr-{}-bench", ::getpid())) {}
  Lan(const Lan&) = delete;
  Lan& operator=(const Lan&) = delete;

  ~Lan() {
    stop_engines();
    for (const auto& ns : made_) {
      // Anything still inside is killed so the namespace really goes.
      run({"sh", "-c", "for p in $(ip netns pids \"$0\"); do kill -9 $p; done", ns});
      ip({"netns", "del", ns});
    }
  }

  bool build(std::size_t hosts) {
    std::string sw = prefix_ + "-sw";
    if (ip({"netns", "add", sw}) != 0) return false;
    made_.push_back(sw);
    if (ip({"-n", sw, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"}) != 0 ||
        ip({"-n", sw, "link", "set", "br0", "up"}) != 0) {
      return false;
    }
    for (std::size_t i = 0; i < hosts; ++i) {
      std::string ns = fmt::format("{}-{}", prefix_, i);
      if (ip({"netns", "add", ns}) != 0) return false;
      made_.push_back(ns);
      std::string port = fmt::format("p{}", i);
      std::string address = fmt::format("10.231.1.{}/24", i + 1);
      for (const auto& step : std::vector<std::vector<std::string>>{
               {"-n", sw, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", ns},
               {"-n", sw, "link", "set", port, "master", "br0", "up"},
               {"-n", ns, "link", "set", "lo", "up"},
               {"-n", ns, "addr", "add", address, "dev", "eth0"},
               {"-n", ns, "link", "set", "eth0", "up"},
               {"-n", ns, "route", "add", "default", "dev", "eth0"}}) {
        if (ip(step) != 0) return false;
      }
      hosts_.push_back(ns);
    }
    return true;
  }

  // Starts engines in the first n hosts, each with fresh folders.
  void start_engines(std::size_t n) {
    ++round_;
    for (std::size_t i = 0; i < n && i < hosts_.size(); ++i) {
      Sandbox box(dir_ / fmt::format("r{}-{}", round_, i));
      std::string name = fmt::format("computer-{}", i + 1);
      pid_t pid = spawn({"ip", "netns", "exec", hosts_[i], "unshare", "--uts", "--", "sh", "-c",
                         "printf %s \"$0\" > /proc/sys/kernel/hostname || exit 99; exec \"$@\"",
                         name, VELDRUNE_BENCH_AGENT, "run"},
                        box.env, box.root / "engine.out");
      engines_.push_back({pid, std::move(box)});
    }
  }

  // Asks each engine to quit, then kills what is left.
  void stop_engines() {
    for (auto& [pid, box] : engines_) run({VELDRUNE_BENCH_AGENT, "send", "quit"}, box.env);
    for (auto& [pid, box] : engines_) {
      if (!wait_for(pid, 10s)) {
        ::kill(pid, SIGKILL);
        wait_for(pid, 5s);
      }
    }
    engines_.clear();
  }

  std::vector<std::pair<pid_t, Sandbox>>& engines() { return engines_; }

 private:
  fs::path dir_;
  std::string prefix_;
  std::vector<std::string> made_;
  std::vector<std::string> hosts_;
  std::vector<std::pair<pid_t, Sandbox>> engines_;
  int round_ = 0;
};

bool poll_until(const auto& condition, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (interrupted || Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Starts n engines and times them until all list all others. False on failure.
bool time_mutual_discovery(Lan& lan, std::size_t n) {
  auto t0 = Clock::now();
  lan.start_engines(n);
  auto& engines = lan.engines();
  if (!poll_until(
          [&] {
            return std::all_of(engines.begin(), engines.end(),
                               [](const auto& e) { return e.second.listening(); });
          },
          30s)) {
    std::fprintf(stderr, "not every engine started\n");
    return false;
  }
  auto listening = Clock::now();
  std::vector<std::string> ids;
  for (const auto& e : engines) ids.push_back(e.second.node_id());
  bool all = poll_until(
      [&] {
        for (std::size_t i = 0; i < engines.size(); ++i) {
          auto listed = engines[i].second.listed();
          for (std::size_t j = 0; j < ids.size(); ++j) {
            if (j != i && !listed.contains(ids[j])) return false;
          }
        }
        return true;
      },
      60s);
  auto seen = Clock::now();
  if (!all) {
    std::fprintf(stderr, "%zu engines did not all see each other within 60 s\n", n);
    return false;
  }
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf(
      "%2zu engines: all listening after %.0f ms; all see each other after %.0f ms "
      "(%.0f ms after listening; state document polled every 20 ms)\n",
      n, ms(listening - t0), ms(seen - t0), ms(seen - listening));
  return true;
}

// The thread name of a /proc stat file's "(name)" field.
std::string stat_name(const fs::path& stat_path) {
  std::string stat = read_all(stat_path);
  auto open = stat.find('('), close = stat.rfind(')');
  return open == std::string::npos || close == std::string::npos
             ? "?"
             : stat.substr(open + 1, close - open - 1);
}

// CPU ticks of each thread, by thread id.
std::map<std::string, std::pair<std::string, long>> thread_ticks(pid_t pid) {
  std::map<std::string, std::pair<std::string, long>> out;
  std::error_code ec;
  for (const auto& task :
       fs::directory_iterator(fs::path("/proc") / fmt::format("{}", pid) / "task", ec)) {
    out[task.path().filename().string()] = {stat_name(task.path() / "stat"),
                                            cpu_ticks(task.path() / "stat")};
  }
  return out;
}

// Prints the process's CPU share over `span` and its resident memory afterwards, then the
// threads that used any CPU, busiest first.
void measure_idle(pid_t pid, std::chrono::seconds span) {
  fs::path proc = fs::path("/proc") / fmt::format("{}", pid);
  // `ip netns exec`, unshare and sh each exec the next, so this is the engine itself.
  std::string comm = read_all(proc / "comm");
  if (comm.rfind("veldrune-agent", 0) != 0) {
    std::fprintf(stderr, "process %d is %s, not the engine\n", int(pid), comm.c_str());
  }
  std::this_thread::sleep_for(2s);
  auto threads_before = thread_ticks(pid);
  long before = cpu_ticks(proc / "stat");
  auto start = Clock::now();
  while (!interrupted && Clock::now() - start < span) std::this_thread::sleep_for(100ms);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double tick = 1.0 / double(::sysconf(_SC_CLK_TCK));
  double cpu = double(cpu_ticks(proc / "stat") - before) * tick / seconds;
  std::printf(
      "one engine among ten, idle: %.3f%% of one core over %.0f s (goal < 0.5%%), "
      "resident %.1f MiB (goal < 20 MiB)\n",
      cpu * 100, seconds, rss_kib(pid) / 1024.0);
  std::vector<std::pair<long, std::string>> busy;
  for (const auto& [tid, now] : thread_ticks(pid)) {
    auto was = threads_before.find(tid);
    long used = now.second - (was == threads_before.end() ? 0 : was->second.second);
    if (used > 0) busy.emplace_back(used, now.first);
  }
  std::sort(busy.rbegin(), busy.rend());
  for (const auto& [used, name] : busy) {
    std::printf("  thread %-28s %.3f%%\n", name.c_str(), double(used) * tick / seconds * 100);
  }
}

}  // namespace

int main() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  char dir_template[] = "/tmp/veldrune-discovery-bench-XXXXXX";
  const char* made = ::mkdtemp(dir_template);
  if (made == nullptr) return 1;
  fs::path root = made;
  int result = 0;
  {
    Lan lan(root);
    if (!lan.build(10)) {
      std::fprintf(stderr, "cannot build network namespaces (needs root and iproute2)\n");
      result = 1;
    } else if (!time_mutual_discovery(lan, 3)) {
      result = 1;
    } else {
      lan.stop_engines();
      if (!time_mutual_discovery(lan, 10)) {
        result = 1;
      } else {
        int idle_secs = 30;
        if (const char* secs = std::getenv("VELDRUNE_BENCH_IDLE_SECS")) {
          idle_secs = std::max(1, std::atoi(secs));
        }
        measure_idle(lan.engines().front().first, std::chrono::seconds(idle_secs));
      }
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return result;
}
