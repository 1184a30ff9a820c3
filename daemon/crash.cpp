#include "daemon/crash.hpp"

#include <cxxabi.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/paths.hpp"

namespace veldrune {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kFaultWhat =
    "the engine stopped with a fault (the time above is when it started)";

std::mutex folder_mutex;
std::optional<fs::path> folder_stored;  // guarded by folder_mutex; set once

// --- state read by the signal handler: written once before the handler is installed ---

struct FaultReport {
  std::string path;  // c_str() is the NUL-terminated path
  std::string text;
};

std::atomic<const FaultReport*> fault_report{nullptr};
std::atomic<bool> crash_in_progress{false};
std::once_flag fault_once;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
struct sigaction saved_actions[std::size(kFatalSignals)];

std::once_flag terminate_once;
std::terminate_handler previous_terminate = nullptr;

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Async-signal-safe: only open, write, close, sigaction and raise; nothing allocated.
void on_fatal_signal(int signal_number, siginfo_t* info, void*) {
  int saved_errno = errno;
  const FaultReport* report = fault_report.load(std::memory_order_acquire);
  if (report != nullptr && !crash_in_progress.load()) {
    int fd =
        ::open(report->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      char digits[12];
      int value = signal_number < 1 ? 0 : signal_number;
      std::size_t n = 0;
      do {
        digits[sizeof digits - 1 - n++] = static_cast<char>('0' + value % 10);
        value /= 10;
      } while (value > 0);
      write_all(fd, report->text.data(), report->text.size());
      write_all(fd, digits + sizeof digits - n, n);
      write_all(fd, "\n", 1);
      ::close(fd);
    }
  }
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] == signal_number) ::sigaction(signal_number, &saved_actions[i], nullptr);
  }
  // A fault recurs when the instruction runs again and then takes the previous action. A
  // signal that was sent (raise, kill) does not: send it again so that it is not swallowed.
  if (info == nullptr || info->si_code <= 0) ::raise(signal_number);
  errno = saved_errno;
}

std::string demangled(const char* symbol_line) {
  // "file(mangled+0x12) [0xaddr]"
  std::string line = symbol_line;
  auto open = line.find('(');
  auto plus = line.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return line;
  std::string mangled = line.substr(open + 1, plus - open - 1);
  int status = 0;
  char* plain = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || plain == nullptr) return line;
  std::string result = line.substr(0, open + 1) + plain + line.substr(plus);
  std::free(plain);
  return result;
}

std::string render_backtrace() {
  void* frames[64];
  int count = ::backtrace(frames, static_cast<int>(std::size(frames)));
  char** symbols = ::backtrace_symbols(frames, count);
  std::string text;
  // Frame 0 is this function.
  for (int i = 1; i < count; ++i) {
    std::string frame = symbols ? demangled(symbols[i]) : fmt::format("{}", frames[i]);
    text += fmt::format("  {}: {}\n", i - 1, frame);
  }
  std::free(symbols);
  return text;
}

std::string current_thread_name() {
  if (::gettid() == ::getpid()) return "main";
  char name[16] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
    return "unnamed";
  }
  // A thread nobody named carries the name of the program it inherited.
  auto comm = read_file("/proc/self/comm");
  if (comm && trim_view(*comm) == name) return "unnamed";
  return name;
}

void on_terminate() {
  static thread_local bool inside = false;
  if (!inside) {
    inside = true;
    std::string message;
    if (auto error = std::current_exception()) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        message = e.what();
      } catch (const std::string& text) {
        message = text;
      } catch (const char* text) {
        message = text ? text : "";
      } catch (...) {
      }
    }
    crash_in_progress.store(true);
    panic_report({std::move(message), std::nullopt});
  }
  if (previous_terminate) previous_terminate();
  std::abort();
}

// An alternate signal stack with a guard page below it, owned by one thread.
class ThreadSignalStack {
 public:
  ThreadSignalStack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    long page = ::sysconf(_SC_PAGESIZE);
    long wanted = std::max<long>(::sysconf(_SC_SIGSTKSZ), 64 * 1024);
    size_ = static_cast<std::size_t>((wanted + page - 1) / page * page + page);
    void* memory =
        ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    ::mprotect(memory, static_cast<std::size_t>(page), PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + page;
    stack.ss_size = size_ - static_cast<std::size_t>(page);
    if (::sigaltstack(&stack, nullptr) != 0) {
      ::munmap(memory, size_);
      return;
    }
    memory_ = memory;
  }
  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;
  ~ThreadSignalStack() {
    if (!memory_) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(memory_, size_);
  }

 private:
  void* memory_ = nullptr;
  std::size_t size_ = 0;
};

bool is_directory_entry(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec) && !entry.is_symlink(ec);
}

std::string name_text(const fs::path& path) { return sanitize_utf8(path.filename().string()); }

void keep_newest_reports(const fs::path& folder, std::size_t keep) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".txt" && !is_directory_entry(*it)) files.push_back(it->path());
  }
  if (files.size() <= keep) return;
  std::sort(files.begin(), files.end());
  for (std::size_t i = 0; i + keep < files.size(); ++i) fs::remove(files[i], ec);
}

}  // namespace

fs::path crashes_folder(const fs::path& logs_folder) { return logs_folder / "crashes"; }

std::string crash_stamp(std::string_view time_text) {
  std::string digits;
  for (char c : time_text) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.size() < 14) return "00000000-000000";
  return digits.substr(0, 8) + "-" + digits.substr(8, 6);
}

std::string system_and_machine() {
  struct utsname names {};
  if (::uname(&names) != 0) return "unknown unknown";
  return to_lower_text(names.sysname) + " " + names.machine;
}

std::string crash_report_header(std::string_view what, std::string_view time_text) {
  return fmt::format("Veldrune {} ({})\nWhat: {}\nWhen: {} (UTC)\n\n", kVersionText,
                     system_and_machine(), what, time_text);
}

std::optional<fs::path> write_crash_report(const fs::path& folder, std::string_view kind,
                                           std::string_view what, std::string_view body,
                                           std::string_view time_text) {
  (void)make_private_folders(folder);  // the write below says what went wrong
  std::string stamp = crash_stamp(time_text);
  std::string text = crash_report_header(what, time_text);
  text += body;
  text += '\n';
  for (int n = 1; n < 100'000; ++n) {
    fs::path path = folder / (n == 1 ? fmt::format("{}-engine-{}.txt", stamp, kind)
                                     : fmt::format("{}-engine-{}-{}.txt", stamp, kind, n));
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    if (!write_all(fd.get(), text.data(), text.size())) return std::nullopt;
    return path;
  }
  return std::nullopt;
}

void store_crashes_folder(const fs::path& folder) {
  std::lock_guard lock(folder_mutex);
  if (!folder_stored) folder_stored = folder;
}

std::optional<fs::path> stored_crashes_folder() {
  std::lock_guard lock(folder_mutex);
  return folder_stored;
}

std::optional<fs::path> crash_report_path(std::string_view kind, std::string_view what,
                                          std::string_view body) {
  auto folder = stored_crashes_folder();
  if (!folder) return std::nullopt;
  return write_crash_report(*folder, kind, what, body, format_ticks_utc(utc_now_ticks()));
}

void panic_report(const PanicInfo& info) {
  try {
    std::string at;
    std::string where;
    if (info.where) {
      where = fmt::format("{}:{}", info.where->file_name(), info.where->line());
      at = " at " + where;
    }
    std::string thread = current_thread_name();
    write_log(fmt::format("Veldrune stopped with an internal error{} (thread {}, version {}): {}",
                          at, thread, kVersionText, info.message));
    std::string body = fmt::format("Error: {}\nWhere: {}\nThread: {}\n\nBacktrace:\n{}",
                                   info.message, where, thread, render_backtrace());
    if (auto path = crash_report_path("crash", "the engine stopped with an internal error", body)) {
      write_log(fmt::format("Crash report: {}", path->string()));
    }
  } catch (...) {
    // Out of memory while reporting: the report is lost, the error still ends the process.
  }
}

void install_panic_report() {
  std::call_once(terminate_once, [] { previous_terminate = std::set_terminate(on_terminate); });
}

void internal_error(std::string message, std::source_location where) {
  // The process ends next: a fault while it does must not write a second report.
  crash_in_progress.store(true);
  panic_report({message, where});
  std::fprintf(stderr, "Internal error at %s:%u: %s\n", where.file_name(),
               static_cast<unsigned>(where.line()), message.c_str());
  std::fflush(stderr);
  std::abort();
}

void prepare_fault_report() {
  auto folder = stored_crashes_folder();
  if (!folder) return;
  std::call_once(fault_once, [&] {
    (void)make_private_folders(*folder);
    std::string time = format_ticks_utc(utc_now_ticks());
    auto* report = new FaultReport;  // lives for the process: the handler may need it any time
    report->path =
        (*folder / fmt::format("{}-engine-crash-fault{}.txt", crash_stamp(time), ::getpid()))
            .string();
    if (report->path.find('\0') != std::string::npos) {
      delete report;
      return;
    }
    report->text = crash_report_header(kFaultWhat, time) + "Signal: ";
    fault_report.store(report, std::memory_order_release);
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
      ::sigaction(kFatalSignals[i], &action, &saved_actions[i]);
    }
  });
}

void prepare_crash_reports(const fs::path& logs_dir) {
  store_crashes_folder(crashes_folder(logs_dir));
  install_panic_report();
  if (auto folder = stored_crashes_folder()) (void)make_private_folders(*folder);
  prepare_fault_report();
  install_thread_signal_stack();
}

void install_thread_signal_stack() { thread_local ThreadSignalStack stack; }

std::vector<CrashReport> list_crash_reports(const fs::path& folder) {
  std::vector<CrashReport> reports;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_directory_entry(*it)) continue;
    std::string name = name_text(it->path());
    if (!name.ends_with(".txt") || name.ends_with(".seen.txt")) continue;
    std::string_view stem(name.data(), name.size() - 4);
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
      auto dash = stem.find('-', start);
      pieces.push_back(stem.substr(start, dash == std::string_view::npos ? dash : dash - start));
      if (dash == std::string_view::npos) break;
      start = dash + 1;
    }
    if (pieces.size() < 4) continue;
    reports.push_back({it->path(), std::string(pieces[2]), std::string(pieces[3])});
  }
  return reports;
}

std::mutex& crashes_folder_lock() {
  static std::mutex lock;
  return lock;
}

bool crash_notice_round(const fs::path& folder, const std::function<void(const std::string&)>& log,
                        const NoticeFn* notice, std::set<fs::path>& told) {
  std::unique_lock folder_lock(crashes_folder_lock());
  auto reports = list_crash_reports(folder);
  std::erase_if(reports, [&](const CrashReport& report) { return told.contains(report.path); });
  if (reports.empty()) return false;
  std::sort(reports.begin(), reports.end(),
            [](const CrashReport& a, const CrashReport& b) { return a.path < b.path; });

  bool hang = std::any_of(reports.begin(), reports.end(),
                          [](const CrashReport& report) { return report.kind == "hang"; });
  bool only_window = std::all_of(reports.begin(), reports.end(), [](const CrashReport& report) {
    return report.source == "window";
  });
  std::string title =
      hang && reports.size() == 1 ? "Veldrune stopped responding" : "Veldrune closed unexpectedly";
  std::string message =
      only_window ? "The settings window closed because of an error. Switching and sharing kept "
                    "working."
      : hang      ? "It was restarted, and switching and sharing work again."
                  : "It started again, and switching and sharing work again.";
  std::string body = message +
                     " If it keeps happening, contact support: the details are in Veldrune's Logs "
                     "folder, under crashes.";

  for (const auto& report : reports) {
    log("[Crash] Reported: " + sanitize_utf8(report.path.string()));
    fs::path seen = report.path;
    seen.replace_extension("seen.txt");
    std::error_code ec;
    fs::rename(report.path, seen, ec);
    // A report that stays under its name would be told every round; once is enough.
    if (ec && fs::exists(report.path, ec)) told.insert(report.path);
  }
  keep_newest_reports(folder, 20);
  folder_lock.unlock();
  log(fmt::format("[Crash] {}. {}", title, body));
  if (notice && *notice) (*notice)(title, body);
  return true;
}

void crash_notices(Engine& engine, const NoticeFn& notice, std::set<fs::path>& told) {
  auto log = [&engine](const std::string& line) { engine.log(line); };
  crash_notice_round(crashes_folder(logs_dir(engine.paths.data_dir)), log,
                     engine.test_platform ? nullptr : &notice, told);
}

void start_crash_notices(const std::shared_ptr<Engine>& engine, NoticeFn notice) {
  auto told = std::make_shared<std::set<fs::path>>();
  spawn_worker(engine, "crash-notice", 5s, 30s,
               [notice = std::move(notice), told](Engine& e) { crash_notices(e, notice, *told); });
}

}  // namespace veldrune
