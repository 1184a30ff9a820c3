#include "app/shell/crash.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <QString>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <typeinfo>

#include "app/model/app_paths.hpp"
#include "app/model/model.hpp"

namespace veldrune::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFaultWhat =
    "the window stopped with a fault (the time above is when it started)";
constexpr const char* kErrorWhat = "the window stopped with an error";

struct FatalSignal {
  int number;
  const char* line;  // what the report says after "Signal: "
};
// Names, not numbers: the numbers differ between systems.
constexpr FatalSignal kFatalSignals[] = {
    {SIGTRAP, "SIGTRAP (5)\n"}, {SIGSEGV, "SIGSEGV (11)\n"}, {SIGBUS, "SIGBUS (7)\n"},
    {SIGILL, "SIGILL (4)\n"},   {SIGFPE, "SIGFPE (8)\n"},
};
static_assert(SIGTRAP == 5 && SIGSEGV == 11 && SIGBUS == 7 && SIGILL == 4 && SIGFPE == 8);

// Prepared once by install, before the handler exists; only read afterwards.
struct FaultReport {
  std::string path;
  std::string text;
};
std::atomic<const FaultReport*> fault_report{nullptr};
std::terminate_handler previous_terminate = nullptr;

std::string utc_text(Crash::Time time, const char* format) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::size_t n = std::strftime(text, sizeof text, format, &parts);
  return std::string(text, n);
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Async-signal-safe: open, write, close, sigaction and raise only; nothing allocated.
void on_signal(int signal_number) {
  const FaultReport* report = fault_report.load(std::memory_order_acquire);
  if (report != nullptr) {
    int fd = ::open(report->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      write_all(fd, report->text.data(), report->text.size());
      const char* line = "unknown\n";
      for (const FatalSignal& fatal : kFatalSignals) {
        if (fatal.number == signal_number) line = fatal.line;
      }
      write_all(fd, line, std::strlen(line));
      ::close(fd);
    }
  }
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  ::sigaction(signal_number, &standard, nullptr);
  // Blocked until the handler returns, then the default action ends the process.
  ::raise(signal_number);
}

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> plain(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

// "program(mangled+0x1f) [0x...]" with the function's name made readable.
std::string stack_line(const char* symbol_line) {
  std::string line = symbol_line;
  auto open = line.find('(');
  auto plus = line.find('+', open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return line;
  return line.substr(0, open + 1) + demangle(line.substr(open + 1, plus - open - 1).c_str()) +
         line.substr(plus);
}

std::string stack_text() {
  std::array<void*, 64> frames{};
  int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames.data(), count),
                                                       &std::free);
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (!text.empty()) text += "\n";
    text += symbols ? stack_line(symbols.get()[i])
                    : std::to_string(reinterpret_cast<std::uintptr_t>(frames[i]));
  }
  return text;
}

// The type and text of the exception being handled, if any.
std::pair<std::string, std::string> current_error() {
  std::exception_ptr error = std::current_exception();
  if (!error) return {"std::terminate", "called without an exception"};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return {demangle(typeid(e).name()), e.what()};
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return {type ? demangle(type->name()) : std::string("unknown exception"), ""};
  }
}

void write_atomically(const fs::path& path, const std::string& text) {
  fs::path temporary = path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return;
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
}

void on_terminate() {
  Crash::Time now = std::chrono::system_clock::now();
  auto [name, reason] = current_error();
  std::string text = Crash::header(kErrorWhat, now) + "Error: " + name + ": " + reason +
                     "\n\nStack:\n" + stack_text() + "\n";
  write_atomically(Crash::folder() / (Crash::stamp(now) + "-window-crash.txt"), text);
  if (previous_terminate) previous_terminate();
  std::abort();
}

// The main thread's stack may be what overflowed: the handler runs on a stack of its own.
void give_signal_stack() {
  static std::array<char, 64 * 1024> stack;
  stack_t alternate{};
  alternate.ss_sp = stack.data();
  alternate.ss_size = stack.size();
  ::sigaltstack(&alternate, nullptr);
}

}  // namespace

fs::path Crash::folder() {
  static const fs::path path = data_dir() / "Logs" / "crashes";
  return path;
}

std::string Crash::stamp(Time time) { return utc_text(time, "%Y%m%d-%H%M%S"); }

std::string Crash::header(std::string_view what, Time time) {
  struct utsname system {};
  std::string name = "unknown", machine = "unknown";
  if (::uname(&system) == 0) {
    name = QString(system.sysname).toLower().toStdString();
    machine = system.machine;
  }
  std::string version = Model::version();
  return "Veldrune " + (version.empty() ? std::string("?") : version) + " (" + name + " " +
         machine + ", window)\nWhat: " + std::string(what) +
         "\nWhen: " + utc_text(time, "%Y-%m-%dT%H:%M:%SZ") + " (UTC)\n\n";
}

void Crash::install() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  std::error_code ec;
  fs::create_directories(folder(), ec);
  previous_terminate = std::set_terminate(on_terminate);

  Time start = std::chrono::system_clock::now();
  auto* report = new FaultReport;  // lives as long as the process: a signal may come any time
  report->path =
      (folder() / (stamp(start) + "-window-crash-fault" + std::to_string(::getpid()) + ".txt"))
          .string();
  report->text = header(kFaultWhat, start) + "Signal: ";
  fault_report.store(report, std::memory_order_release);

  give_signal_stack();
  struct sigaction action {};
  action.sa_handler = on_signal;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const FatalSignal& fatal : kFatalSignals) ::sigaction(fatal.number, &action, nullptr);
}

void Crash::run_crash_test() {
  const char* test = std::getenv("VELDRUNE_CRASH_TEST");
  if (test == nullptr) return;
  std::string_view mode = test;
  if (mode == "window-trap") {
    std::fputs("crash test\n", stderr);
    __builtin_trap();
  }
  if (mode == "window-exception") throw std::runtime_error("crash test");
}

}  // namespace veldrune::app
