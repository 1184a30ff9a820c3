// The cost of one command-line client call, beside the least a client can do in the same run: a
// minimal C program that connects to the engine's command pipe and sends one line. Every call is
// a fresh process, as when the settings application runs a command; the figures are wall time
// from start to exit, minor page faults and the libraries the call loads. Goal: a client call
// takes at most twice the minimal client's time and loads only what it uses.
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "engine_rig.hpp"

namespace {

using namespace veldrune::bench;

struct Call {
  std::string name;
  std::vector<std::string> argv;
  std::vector<double> ms = {};
  std::vector<long> faults = {};
};

// One run of argv with `env`: wall time in ms and minor page faults; none when it failed.
std::optional<std::pair<double, long>> time_once(const std::vector<std::string>& argv,
                                                 const Env& env) {
  auto t0 = Clock::now();
  pid_t pid = spawn(argv, env);
  if (pid < 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return std::nullopt;
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return std::pair{ms, usage.ru_minflt};
}

// The shared libraries a run loads, as the dynamic loader's trace names them.
std::size_t libraries_loaded(const std::vector<std::string>& argv, Env env, const fs::path& trace) {
  env["LD_DEBUG"] = "files";
  env["LD_DEBUG_OUTPUT"] = trace.string();
  if (run(argv, env) != 0) return 0;
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& file : fs::directory_iterator(trace.parent_path(), ec)) {
    if (file.path().filename().string().rfind(trace.filename().string(), 0) != 0) continue;
    std::string text = read_all(file.path());
    for (auto at = text.find("file="); at != std::string::npos; at = text.find("file=", at + 1)) {
      auto end = text.find_first_of(" \t\n", at);
      names.insert(text.substr(at + 5, end - at - 5));
    }
    fs::remove(file.path(), ec);
  }
  return names.size();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  catch_interrupts();
  RunFolder folder("client-bench");
  Lan lan(folder.path());
  if (!folder.ok() || !lan.build(1)) {
    std::fprintf(stderr, "cannot build network namespaces (needs root and iproute2)\n");
    return 1;
  }
  if (!lan.start_engines(1) || !lan.all_listening(20s)) {
    std::fprintf(stderr, "the engine did not start\n");
    return 1;
  }
  const Sandbox& box = lan.engines().front().box;
  const Env& env = box.env;
  if (!poll_until([&] { return fs::exists(box.data() / "peer-features-state.json"); }, 10s)) {
    std::fprintf(stderr, "the engine wrote no state document\n");
    return 1;
  }
  std::string socket = (fs::path(env.at("TMPDIR")) / "CoreFxPipe_veldrune_ipc").string();
  std::vector<Call> calls = {
      {"minimal C client, one line", {VELDRUNE_BENCH_MINIMAL_PIPE_CLIENT, socket, "native_hidden"}},
      {"veldrune-agent send LINE", {VELDRUNE_BENCH_AGENT, "send", "native_hidden"}},
      {"veldrune-agent status", {VELDRUNE_BENCH_AGENT, "status"}},
      {"veldrune-agent --version", {VELDRUNE_BENCH_AGENT, "--version"}},
  };
  int rounds = 200;
  for (int round = 0; round < rounds && !interrupted; ++round) {
    for (auto& call : calls) {  // interleaved, so that a busy moment costs every call alike
      auto timed = time_once(call.argv, env);
      if (!timed) {
        std::fprintf(stderr, "%s failed\n", call.name.c_str());
        return 1;
      }
      call.ms.push_back(timed->first);
      call.faults.push_back(timed->second);
    }
  }
  double floor = median(calls.front().ms);
  std::printf("client calls, %d rounds each, median wall time from start to exit:\n", rounds);
  for (auto& call : calls) {
    std::vector<double> faults(call.faults.begin(), call.faults.end());
    std::printf(
        "  %-28s %6.2f ms (%4.1fx the minimal client; goal <= 2x), %5.0f page faults, "
        "%2zu libraries\n",
        call.name.c_str(), median(call.ms), median(call.ms) / floor, median(faults),
        libraries_loaded(call.argv, env, folder.path() / "trace"));
  }
  return 0;
}
