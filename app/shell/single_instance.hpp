// One settings application per user (and per VELDRUNE_INSTANCE). The first start holds a lock
// in the data folder and listens on a local socket; a later start finds the lock held, asks
// the first one to bring its window forward, and ends.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <chrono>
#include <filesystem>

namespace veldrune::app {

class SingleInstance final : public QObject {
  Q_OBJECT
 public:
  enum class Outcome {
    first,        // this is the application; others will ask it to come forward
    handed_over,  // another one runs and was asked to come forward
    unreachable,  // another one holds the lock but did not answer
  };
  static constexpr std::chrono::milliseconds kAskLimit{5'000};

  // The lock "settings-app{_N}.lock" in the data folder, and the socket named after the user
  // in the pipe folder ($TMPDIR, else $XDG_RUNTIME_DIR, else /tmp).
  SingleInstance(QObject* parent = nullptr);
  SingleInstance(std::filesystem::path lock, QString socket, QObject* parent = nullptr);
  ~SingleInstance() override;

  Outcome claim();

 signals:
  // A later start asked this application to bring its window forward.
  void raiseRequested();

 private:
  bool ask_first();

  std::filesystem::path lock_path_;
  QString socket_;
  int lock_fd_ = -1;
  QLocalServer server_;
};

}  // namespace veldrune::app
