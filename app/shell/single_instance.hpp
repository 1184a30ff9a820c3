// One settings application per user (and per VELDRUNE_INSTANCE). The first start holds a lock
// in the data folder and listens on a local socket; a later start finds the lock held, asks
// the first one to bring its window forward, hears whether it did, and ends.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <chrono>
#include <filesystem>
#include <functional>

namespace veldrune::app {

class SingleInstance final : public QObject {
  Q_OBJECT
 public:
  enum class Outcome {
    first,        // this is the application; others will ask it to come forward
    handed_over,  // another one runs and brought its window forward
    not_shown,    // another one runs and answered, but its window did not come forward
    unreachable,  // another one holds the lock but did not answer
  };
  static constexpr std::chrono::milliseconds kAskLimit{5'000};

  // The lock "settings-app{_N}.lock" in the data folder, and the socket named after the user
  // in the pipe folder ($TMPDIR, else $XDG_RUNTIME_DIR, else /tmp).
  SingleInstance(QObject* parent = nullptr);
  SingleInstance(std::filesystem::path lock, QString socket, QObject* parent = nullptr);
  ~SingleInstance() override;

  Outcome claim();
  // What brings this application's window forward when a later start asks; true when the
  // window is then shown.
  void onRaise(std::function<bool()> raise) { raise_ = std::move(raise); }

 private:
  Outcome ask_first();

  std::filesystem::path lock_path_;
  QString socket_;
  int lock_fd_ = -1;
  QLocalServer server_;
  std::function<bool()> raise_;
};

}  // namespace veldrune::app
