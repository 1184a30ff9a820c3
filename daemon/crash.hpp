// Crash reports: plain-text files in Logs/crashes left when the engine stops with an internal
// error, dies of a fatal signal, or is found hung by the watchdog; and the worker that tells
// the user about new ones once.
//
// The process-wide part (the stored folder, the prepared fault report, the signal handler) is
// set up once by prepare_crash_reports at engine start; every later store is ignored.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace veldrune {

class Engine;

// Shows a desktop notice (title, text).
using NoticeFn = std::function<void(const std::string& title, const std::string& text)>;

// "crashes" inside the Logs folder.
std::filesystem::path crashes_folder(const std::filesystem::path& logs_folder);

// "YYYYMMDD-HHMMSS" from the first 14 digits of a time text; "00000000-000000" with fewer.
std::string crash_stamp(std::string_view time_text);

// The operating system and processor of this machine as reports name them ("linux x86_64").
std::string system_and_machine();

// "Veldrune {version} ({system} {machine})\nWhat: ...\nWhen: ... (UTC)\n\n".
std::string crash_report_header(std::string_view what, std::string_view time_text);

// Writes "{stamp}-engine-{kind}.txt" (or "-{kind}-{n}.txt" with the first free n from 2) in
// `folder`, creating the folder; the name is claimed atomically, so concurrent writers never
// share a file. None when it cannot be written.
std::optional<std::filesystem::path> write_crash_report(const std::filesystem::path& folder,
                                                        std::string_view kind,
                                                        std::string_view what,
                                                        std::string_view body,
                                                        std::string_view time_text);

// Stores the crashes folder for the process (the first store wins).
void store_crashes_folder(const std::filesystem::path& folder);
std::optional<std::filesystem::path> stored_crashes_folder();

// write_crash_report in the stored folder at the current time; none before a folder is stored.
std::optional<std::filesystem::path> crash_report_path(std::string_view kind, std::string_view what,
                                                       std::string_view body);

// --- internal errors ---

struct PanicInfo {
  std::string message;
  std::optional<std::source_location> where;
};

// Logs the error and writes the "crash" report with a backtrace of the calling thread. From
// then on a fatal signal writes no second report. Any thread may call it, also several.
void panic_report(const PanicInfo& info);

// Puts panic_report in front of the current std::terminate handler (kept and called after
// it), so an escaping exception leaves a report.
void install_panic_report();

// The engine's internal error: reports, prints the error to standard error, aborts.
[[noreturn]] void internal_error(std::string message,
                                 std::source_location where = std::source_location::current());

// --- fatal signals ---

// Prepares the fault report "{stamp}-engine-crash-fault{pid}.txt" in the stored folder and
// installs on_fatal_signal for SIGSEGV, SIGBUS, SIGILL and SIGFPE (on the alternate stack).
// Does nothing before a folder is stored or when it was already done.
void prepare_fault_report();

// Engine start, step "crash reports": stores "crashes" in `logs_dir`, installs the
// internal-error report, creates the folder, prepares the fault report, and gives the
// calling thread an alternate signal stack.
void prepare_crash_reports(const std::filesystem::path& logs_dir);

// Gives the calling thread an alternate signal stack (unless it already has one), removed
// when the thread ends, so that a stack overflow on it still writes the fault report. Call
// it first in every thread the engine makes; calling again is harmless.
void install_thread_signal_stack();

// --- listing and notices ---

struct CrashReport {
  std::filesystem::path path;
  std::string source;  // "engine" or "window"
  std::string kind;    // "crash", "hang", ...
};

// Held while this process counts, tells (renames) or prunes the reports of the crashes
// folder. A directory read beside a rename in it may miss the entry or see it twice, and a
// report being set aside must not be told first.
std::mutex& crashes_folder_lock();

// Reports not yet notified: "*.txt" files other than "*.seen.txt" whose name without ".txt"
// has at least four "-"-separated pieces. An unreadable folder lists nothing.
std::vector<CrashReport> list_crash_reports(const std::filesystem::path& folder);

// One round of the notices over `folder`: logs and renames new reports to ".seen.txt",
// calls `notice` (when given) with the title and text, and keeps the 20 newest "*.txt".
// Reports that could not be renamed are kept in `told` and not told again by this process.
// Returns whether there was anything to tell.
bool crash_notice_round(const std::filesystem::path& folder,
                        const std::function<void(const std::string&)>& log, const NoticeFn* notice,
                        std::set<std::filesystem::path>& told);

// The body of the worker "crash-notice": crash_notice_round over the engine's crashes folder,
// logging through the engine; no desktop notice on the test platform.
void crash_notices(Engine& engine, const NoticeFn& notice, std::set<std::filesystem::path>& told);

// Spawns the worker "crash-notice" (first pass after 5 s, then every 30 s).
void start_crash_notices(const std::shared_ptr<Engine>& engine, NoticeFn notice);

}  // namespace veldrune
