#include "tests/harness/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace veldrune::testing {

Child::Child(const std::vector<std::string>& argv, const Env& env, const std::filesystem::path& out,
             const std::filesystem::path& err, const std::filesystem::path& in) {
  std::vector<std::string> env_texts;
  for (const auto& [key, value] : env) env_texts.push_back(key + "=" + value);
  std::vector<char*> c_argv, c_env;
  for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  c_argv.push_back(nullptr);
  for (const auto& e : env_texts) c_env.push_back(const_cast<char*>(e.c_str()));
  c_env.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int in_fd = ::open(in.c_str(), O_RDONLY);
    if (out_fd >= 0) ::dup2(out_fd, 1);
    if (err_fd >= 0) ::dup2(err_fd, 2);
    if (in_fd >= 0) ::dup2(in_fd, 0);
    ::execvpe(c_argv[0], c_argv.data(), c_env.data());
    ::_exit(127);
  }
  pid_ = pid;
}

Child::Child(Child&& other) noexcept : pid_(other.pid_), status_(other.status_) { other.pid_ = -1; }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    this->~Child();
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

static int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
  if (status_ || pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = decode_status(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Child::running() { return !wait_for(std::chrono::milliseconds(0)); }

void Child::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::optional<long> memory_kib(pid_t pid, std::string_view field) {
  std::istringstream status(
      read_text(std::filesystem::path("/proc") / std::to_string(pid) / "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return std::nullopt;
}

bool restart_peak_memory(pid_t pid) {
  std::ofstream out(std::filesystem::path("/proc") / std::to_string(pid) / "clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

CommandResult run_command(const std::vector<std::string>& argv, const Env& env,
                          std::chrono::milliseconds limit, std::string_view input) {
  char out_template[] = "/tmp/veldrune-cmd-out-XXXXXX";
  char err_template[] = "/tmp/veldrune-cmd-err-XXXXXX";
  char in_template[] = "/tmp/veldrune-cmd-in-XXXXXX";
  int out_fd = ::mkstemp(out_template);
  int err_fd = ::mkstemp(err_template);
  int in_fd = ::mkstemp(in_template);
  ::close(out_fd);
  ::close(err_fd);
  ::close(in_fd);
  std::ofstream(in_template, std::ios::binary) << input;
  CommandResult result;
  {
    Child child(argv, env, out_template, err_template, in_template);
    auto status = child.wait_for(limit);
    result.status = status ? *status : -1;
  }
  result.out = read_text(out_template);
  result.err = read_text(err_template);
  ::unlink(out_template);
  ::unlink(err_template);
  ::unlink(in_template);
  return result;
}

}  // namespace veldrune::testing
