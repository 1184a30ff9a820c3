// Real engines for the benchmarks that watch them: hosts on one bridge, each host a network
// namespace of its own (the machine's own network is never touched), an engine in each with
// private folders, and the idle figures read from /proc. Everything a rig starts is stopped and
// removed when it is destroyed, also after a failure part-way. Namespaces are named
// "vr-<pid>-bench-..." so that a later test run sweeps them away should the benchmark be
// killed before it cleans up.
//
// Every engine also runs in a PID namespace of its own, as its first process. That makes the
// number of threads and processes it starts countable: the kernel gives out the IDs of a PID
// namespace in turn, so the ID the next new task there gets grows by one for each.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <compare>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proc_stats.hpp"

namespace veldrune::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Set by SIGINT and SIGTERM once catch_interrupts ran: waits end early and the rig cleans up.
inline std::atomic<bool> interrupted{false};

inline void catch_interrupts() {
  struct sigaction action {};
  action.sa_handler = [](int) { interrupted = true; };
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

inline std::string tool_path() {
  const char* path = std::getenv("PATH");
  return std::string(path ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
}

using Env = std::map<std::string, std::string>;

// Starts argv with exactly `env`, output to `out` (or /dev/null).
inline pid_t spawn(const std::vector<std::string>& argv, const Env& env,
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
inline std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds limit) {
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

// Ends a child for sure: the exit status, after SIGKILL when it did not end within `limit`.
inline int reap(pid_t pid, std::chrono::milliseconds limit) {
  if (auto status = wait_for(pid, limit)) return *status;
  ::kill(pid, SIGKILL);
  return wait_for(pid, 5s).value_or(-1);
}

// Runs a command to its end; killed after 20 s.
inline int run(const std::vector<std::string>& argv, const Env& env = {{"PATH", tool_path()}}) {
  pid_t pid = spawn(argv, env);
  return pid < 0 ? -1 : reap(pid, 20s);
}

inline int ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  return run(args);
}

inline bool poll_until(const auto& condition, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (interrupted || Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The median and 99th percentile of timed samples.
struct Spread {
  double median = 0, p99 = 0;
};
inline Spread spread(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

// Runs `work` on a short-lived thread that entered a host's network namespace; false (and
// `work` not run) when it could not.
inline bool in_netns(const std::string& netns, const std::function<void()>& work) {
  bool entered = false;
  std::thread([&] {
    int ns = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return;
    entered = ::setns(ns, CLONE_NEWNET) == 0;
    ::close(ns);
    if (entered) work();
  }).join();
  return entered;
}

// A UDP socket made inside a host's namespace, bound to the port (0: any).
inline int udp_socket_in(const std::string& netns, std::uint16_t port) {
  int fd = -1;
  in_netns(netns, [&] { fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  if (fd < 0) return -1;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One engine's private folders and environment (the test platform unless changed).
struct Sandbox {
  fs::path root;
  Env env;
  // The executable that runs this engine: another build of it when a benchmark compares two.
  std::string agent = VELDRUNE_BENCH_AGENT;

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

struct Engine {
  pid_t launcher = -1;  // `ip netns exec ... unshare`, waiting for the engine
  pid_t pid = -1;       // the engine itself, first process of its PID namespace
  Sandbox box;
};

// The only child of `parent`, once it has one; -1 after `limit`.
inline pid_t only_child(pid_t parent, std::chrono::milliseconds limit) {
  pid_t child = -1;
  poll_until(
      [&] {
        std::istringstream children(
            read_all(fmt::format("/proc/{}/task/{}/children", parent, parent)));
        return static_cast<bool>(children >> child);
      },
      limit);
  return child;
}

// The ID the kernel gave out last in the PID namespace of `engine`, read by starting one
// process there (that process's own ID, so each reading takes one ID itself). None when the
// namespace cannot be entered.
inline std::optional<long> last_id_in_namespace(pid_t engine) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  pid_t helper = ::fork();
  if (helper == 0) {
    ::close(fds[0]);
    int ns = ::open(fmt::format("/proc/{}/ns/pid", engine).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWPID) != 0) ::_exit(1);
    pid_t inside = ::fork();  // only children of a setns enter the namespace
    if (inside == 0) {
      long id = ::getpid();
      (void)!::write(fds[1], &id, sizeof id);
      ::_exit(0);
    }
    ::_exit(inside > 0 && ::waitpid(inside, nullptr, 0) == inside ? 0 : 1);
  }
  ::close(fds[1]);
  long id = -1;
  bool read_one = helper > 0 && ::read(fds[0], &id, sizeof id) == sizeof id;
  ::close(fds[0]);
  if (helper > 0) reap(helper, 5s);
  return read_one ? std::optional<long>(id) : std::nullopt;
}

// Hosts on one bridge, engines in them.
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
    // Where the host has bridge filtering loaded, every frame the bridge floods would be
    // routed and run through the firewall once per port, in the sender's own system call: a
    // cost that grows with the floor and that no office switch has. The bridge forwards as a
    // switch does. Where the keys do not exist there is no such filtering to turn off.
    run({"ip", "netns", "exec", sw, "sysctl", "-q", "-e", "-w",
         "net.bridge.bridge-nf-call-iptables=0", "net.bridge.bridge-nf-call-ip6tables=0",
         "net.bridge.bridge-nf-call-arptables=0"});
    for (std::size_t i = 0; i < hosts; ++i) {
      std::string ns = fmt::format("{}-{}", prefix_, i);
      if (ip({"netns", "add", ns}) != 0) return false;
      made_.push_back(ns);
      std::string port = fmt::format("p{}", i);
      // 10.231.0.0/16: room for a floor of hundreds of computers.
      std::string address = fmt::format("10.231.{}.{}/16", 1 + i / 250, 1 + i % 250);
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

  // Starts engines in the first n hosts, each with fresh folders; `env` is added to theirs (an
  // empty value removes the variable). `prepare` sees every host's folders (and may change its
  // environment) before the first engine starts. False when one did not come up as a process.
  bool start_engines(std::size_t n, const Env& env = {},
                     const std::function<void(std::size_t, Sandbox&)>& prepare = {}) {
    ++round_;
    std::vector<Sandbox> boxes;
    for (std::size_t i = 0; i < n && i < hosts_.size(); ++i) {
      Sandbox& box = boxes.emplace_back(dir_ / fmt::format("r{}-{}", round_, i));
      for (const auto& [key, value] : env) {
        if (value.empty()) {
          box.env.erase(key);
        } else {
          box.env[key] = value;
        }
      }
      if (prepare) prepare(i, box);
    }
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      Sandbox& box = boxes[i];
      std::string name = fmt::format("computer-{}", i + 1);
      pid_t launcher = spawn(
          {"ip", "netns", "exec", hosts_[i], "unshare", "--uts", "--pid", "--fork", "--kill-child",
           "--", "sh", "-c", "printf %s \"$0\" > /proc/sys/kernel/hostname || exit 99; exec \"$@\"",
           name, box.agent, "run"},
          box.env, box.root / "engine.out");
      engines_.push_back({launcher, -1, std::move(box)});
      engines_.back().pid = only_child(launcher, 10s);
      if (engines_.back().pid < 0) return false;
    }
    return true;
  }

  bool all_listening(std::chrono::milliseconds limit) {
    return poll_until(
        [&] {
          return std::all_of(engines_.begin(), engines_.end(),
                             [](const Engine& e) { return e.box.listening(); });
        },
        limit);
  }

  // Asks each engine to quit, then kills what is left.
  void stop_engines() {
    for (auto& e : engines_) run({VELDRUNE_BENCH_AGENT, "send", "quit"}, e.box.env);
    for (auto& e : engines_) {
      if (!wait_for(e.launcher, 10s)) {
        if (e.pid > 0) ::kill(e.pid, SIGKILL);
        reap(e.launcher, 5s);
      }
    }
    engines_.clear();
  }

  std::vector<Engine>& engines() { return engines_; }
  // The hosts' namespace names; host i has the address 10.231.(1 + i / 250).(1 + i % 250).
  const std::vector<std::string>& host_namespaces() const { return hosts_; }

 private:
  fs::path dir_;
  std::string prefix_;
  std::vector<std::string> made_;
  std::vector<std::string> hosts_;
  std::vector<Engine> engines_;
  int round_ = 0;
};

// A folder under /tmp for one benchmark run, removed with everything in it at the end.
class RunFolder {
 public:
  explicit RunFolder(const std::string& name) {
    std::string pattern = "/tmp/veldrune-" + name + "-XXXXXX";
    if (const char* made = ::mkdtemp(pattern.data())) path_ = made;
  }
  ~RunFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  const fs::path& path() const { return path_; }
  bool ok() const { return !path_.empty(); }

 private:
  fs::path path_;
};

// Drops a file's pages from the page cache (those no process maps), so that the next start
// reads it from disk as after a reboot. A file the linker just wrote stays cached in the pieces
// it was written in, and how much of it a process then maps around each page it touches
// differs by up to 0.3 MiB of resident memory between two builds of the same code.
inline void forget_cached_pages(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// The thread name of a /proc stat file's "(name)" field.
inline std::string stat_name(const fs::path& stat_path) {
  std::string stat = read_all(stat_path);
  auto open = stat.find('('), close = stat.rfind(')');
  return open == std::string::npos || close == std::string::npos
             ? "?"
             : stat.substr(open + 1, close - open - 1);
}

// CPU ticks of each thread, by thread id: (name, ticks).
inline std::map<std::string, std::pair<std::string, long>> thread_ticks(pid_t pid) {
  std::map<std::string, std::pair<std::string, long>> out;
  std::error_code ec;
  for (const auto& task :
       fs::directory_iterator(fs::path("/proc") / fmt::format("{}", pid) / "task", ec)) {
    out[task.path().filename().string()] = {stat_name(task.path() / "stat"),
                                            cpu_ticks(task.path() / "stat")};
  }
  return out;
}

// What the scheduler counted for one thread: time on a core (exact, unlike the clock ticks
// that charge a whole tick to whoever runs at it) and the times it was switched out, which for
// a thread that mostly waits is the number of its wake-ups.
struct ThreadRun {
  std::string name;
  long long run_ns = 0;
  long switches = 0;
};

inline std::map<std::string, ThreadRun> thread_runs(pid_t pid) {
  std::map<std::string, ThreadRun> out;
  std::error_code ec;
  for (const auto& task :
       fs::directory_iterator(fs::path("/proc") / fmt::format("{}", pid) / "task", ec)) {
    ThreadRun run{stat_name(task.path() / "stat")};
    std::istringstream(read_all(task.path() / "schedstat")) >> run.run_ns;
    std::istringstream status(read_all(task.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") != std::string::npos) {
        run.switches += std::stol(line.substr(line.find(':') + 1));
      }
    }
    out[task.path().filename().string()] = std::move(run);
  }
  return out;
}

// One thread's share over a watch: CPU percent of one core, wake-ups per second.
struct ThreadCost {
  double cpu_percent = 0;
  double wakeups_per_second = 0;
  std::string name;
  friend auto operator<=>(const ThreadCost&, const ThreadCost&) = default;
};

// What one engine cost while it was watched.
struct IdleFigures {
  double cpu_percent = 0;         // of one core, from clock ticks (the whole process)
  double cpu_exact_percent = 0;   // of one core, scheduler time of the threads alive at the end
  double wakeups_per_second = 0;  // of those threads
  double rss_mib = 0;             // resident, shared library pages included
  double pss_mib = 0;             // shared pages divided among the processes that map them
  double uss_mib = 0;             // the engine's own pages
  double threads_per_second = 0;  // threads and processes started, per second
  std::size_t threads = 0;        // at the end
  std::vector<std::pair<double, std::string>> busy_threads;  // CPU percent (exact), name
  std::vector<ThreadCost> thread_costs;  // every thread that ran, the costliest first
};

// Private, proportional sizes from smaps_rollup, in KiB: (USS, PSS); -1 when unreadable.
inline std::pair<long, long> uss_pss_kib(pid_t pid) {
  std::istringstream rollup(read_all(fmt::format("/proc/{}/smaps_rollup", pid)));
  long uss = 0, pss = -1;
  bool any = false;
  for (std::string line; std::getline(rollup, line);) {
    auto value = [&] { return std::stol(line.substr(line.find(':') + 1)); };
    if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0) {
      uss += value();
      any = true;
    } else if (line.rfind("Pss:", 0) == 0) {
      pss = value();
    }
  }
  return {any ? uss : -1, pss};
}

// Watches the engines for `span` at once (after a short settling) and answers each one's
// figures. Threads started are counted in each engine's PID namespace; the two readings take
// one ID each, which is not counted.
inline std::vector<IdleFigures> watch_idle(const std::vector<pid_t>& engines,
                                           std::chrono::seconds span) {
  std::this_thread::sleep_for(2s);
  const double tick = 1.0 / double(::sysconf(_SC_CLK_TCK));
  std::vector<long> ticks_before, ids_before;
  std::vector<std::map<std::string, ThreadRun>> threads_before;
  for (pid_t pid : engines) {
    threads_before.push_back(thread_runs(pid));
    ids_before.push_back(last_id_in_namespace(pid).value_or(-1));
    ticks_before.push_back(cpu_ticks(pid));
  }
  auto start = Clock::now();
  while (!interrupted && Clock::now() - start < span) std::this_thread::sleep_for(100ms);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<IdleFigures> out;
  for (std::size_t i = 0; i < engines.size(); ++i) {
    pid_t pid = engines[i];
    IdleFigures f;
    f.cpu_percent = double(cpu_ticks(pid) - ticks_before[i]) * tick / seconds * 100;
    long ids_after = last_id_in_namespace(pid).value_or(-1);
    if (ids_before[i] >= 0 && ids_after >= 0) {
      f.threads_per_second = double(ids_after - ids_before[i] - 1) / seconds;
    }
    f.rss_mib = rss_kib(pid) / 1024.0;
    auto [uss, pss] = uss_pss_kib(pid);
    f.uss_mib = uss / 1024.0;
    f.pss_mib = pss / 1024.0;
    auto threads = thread_runs(pid);
    f.threads = threads.size();
    for (const auto& [tid, now] : threads) {
      auto was = threads_before[i].find(tid);
      const bool known = was != threads_before[i].end();
      ThreadCost cost{double(now.run_ns - (known ? was->second.run_ns : 0)) / 1e7 / seconds,
                      double(now.switches - (known ? was->second.switches : 0)) / seconds,
                      now.name};
      f.cpu_exact_percent += cost.cpu_percent;
      f.wakeups_per_second += cost.wakeups_per_second;
      if (cost.cpu_percent > 0) f.busy_threads.emplace_back(cost.cpu_percent, cost.name);
      if (cost.cpu_percent > 0 || cost.wakeups_per_second > 0) f.thread_costs.push_back(cost);
    }
    std::sort(f.busy_threads.rbegin(), f.busy_threads.rend());
    std::sort(f.thread_costs.rbegin(), f.thread_costs.rend());
    out.push_back(std::move(f));
  }
  return out;
}

inline void print_idle(const char* what, const IdleFigures& f, std::chrono::seconds span) {
  std::printf(
      "%s: %.3f%% of one core over %lld s (%.3f%% in clock ticks), %.1f wake-ups per second, "
      "%.2f threads started per second, %zu threads; resident %.2f MiB (proportional %.1f, own "
      "%.1f)\n",
      what, f.cpu_exact_percent, static_cast<long long>(span.count()), f.cpu_percent,
      f.wakeups_per_second, f.threads_per_second, f.threads, f.rss_mib, f.pss_mib, f.uss_mib);
  for (const ThreadCost& t : f.thread_costs) {
    std::printf("    thread %-18s %.4f%%, %.2f wake-ups per second\n", t.name.c_str(),
                t.cpu_percent, t.wakeups_per_second);
  }
}

// Seconds to watch idle engines: VELDRUNE_BENCH_IDLE_SECS, else `fallback`.
inline std::chrono::seconds idle_span(int fallback) {
  int secs = fallback;
  if (const char* text = std::getenv("VELDRUNE_BENCH_IDLE_SECS"))
    secs = std::max(1, std::atoi(text));
  return std::chrono::seconds(secs);
}

}  // namespace veldrune::bench
