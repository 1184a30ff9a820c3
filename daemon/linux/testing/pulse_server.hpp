// A private PulseAudio server for one test, with a null sink as its only output. It lives in
// a folder of its own (socket, HOME, runtime folder, log), so tests running in parallel never
// share a server and nothing of the real user's sound setup is touched. set_client_env()
// points this process's sound clients at it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/testing/temp_dir.hpp"
#include "core/unique_fd.hpp"

namespace veldrune::testing {

// Whether a program of that name is on the PATH.
inline bool have_program(const std::string& name) {
  std::string command = "command -v '" + name + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

class PulseServer {
 public:
  // sink_args: extra arguments of module-null-sink, e.g. "rate=48000 channels=2".
  explicit PulseServer(const std::string& sink_args = "rate=48000 channels=2") {
    ::mkdir((dir_ / "run").c_str(), 0700);
    std::string socket_arg = "module-native-protocol-unix auth-anonymous=1 socket=" + socket();
    std::string sink_arg = "module-null-sink sink_name=nullsink " + sink_args;
    // Everything the child needs is made before fork: this process may run threads.
    std::vector<std::string> env = server_env();
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {
        "pulseaudio",          "--daemonize=no",    "-n",
        "--exit-idle-time=-1", "--use-pid-file=no", "--load=" + socket_arg,
        "--load=" + sink_arg};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int log_fd = ::open((dir_ / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = ::fork();
    if (pid == 0) {
      if (log_fd >= 0) {
        ::dup2(log_fd, 1);
        ::dup2(log_fd, 2);
      }
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (log_fd >= 0) ::close(log_fd);
    if (pid < 0) {
      error_ = "fork failed";
      return;
    }
    pid_ = pid;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!answers()) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        error_ = "pulseaudio exited: " + log();
        return;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        error_ = "pulseaudio did not open its socket: " + log();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ready_ = true;
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;
  ~PulseServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool ok() const { return ready_; }
  const std::string& error() const { return error_; }
  std::string socket() const { return (dir_ / "native").string(); }
  std::string address() const { return "unix:" + socket(); }
  const std::filesystem::path& folder() const { return dir_.path(); }

  // Points sound clients of this process (and the programs it starts) at this server, with
  // a private HOME so that no client writes into the real one.
  void set_client_env() {
    env_server_.emplace("PULSE_SERVER", address().c_str());
    env_home_.emplace("HOME", dir_.path().c_str());
    env_runtime_.emplace("XDG_RUNTIME_DIR", (dir_ / "run").c_str());
  }

  // Stops and resumes the server process, to stand for a server that hangs.
  void freeze() { ::kill(pid_, SIGSTOP); }
  void thaw() { ::kill(pid_, SIGCONT); }

 private:
  // This process's environment with the server's own HOME and runtime folder, and no way to
  // reach a desktop session's D-Bus (it would otherwise be launched for the X display).
  std::vector<std::string> server_env() const {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      std::string_view name = text.substr(0, text.find('='));
      if (name == "HOME" || name == "XDG_RUNTIME_DIR" || name == "XDG_CONFIG_HOME" ||
          name == "DISPLAY" || name == "DBUS_SESSION_BUS_ADDRESS") {
        continue;
      }
      env.emplace_back(text);
    }
    env.push_back("HOME=" + dir_.path().string());
    env.push_back("XDG_RUNTIME_DIR=" + (dir_ / "run").string());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "no-bus").string());
    return env;
  }
  bool answers() const {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = socket();
    if (!fd || path.size() >= sizeof(address.sun_path)) return false;
    path.copy(address.sun_path, path.size());
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  std::string log() const {
    std::ifstream in(dir_ / "server.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  TempDir dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string error_;
  std::optional<ScopedEnv> env_server_, env_home_, env_runtime_;
};

}  // namespace veldrune::testing
