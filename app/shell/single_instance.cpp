#include "app/shell/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QLocalSocket>
#include <cstdlib>
#include <thread>

#include "app/model/app_paths.hpp"

namespace veldrune::app {

namespace {

constexpr char kRaise[] = "raise\n";
constexpr char kShown[] = "shown\n";
constexpr char kNotShown[] = "not shown\n";

std::filesystem::path pipe_folder() {
  for (const char* variable : {"TMPDIR", "XDG_RUNTIME_DIR"}) {
    const char* value = std::getenv(variable);
    if (value && *value) return value;
  }
  return "/tmp";
}

}  // namespace

SingleInstance::SingleInstance(QObject* parent)
    : SingleInstance(
          data_dir() / ("settings-app" + instance_suffix() + ".lock"),
          QString::fromStdString(
              (pipe_folder() / ("VeldruneApp_" + std::to_string(::getuid()) + instance_suffix()))
                  .string()),
          parent) {}

SingleInstance::SingleInstance(std::filesystem::path lock, QString socket, QObject* parent)
    : QObject(parent), lock_path_(std::move(lock)), socket_(std::move(socket)) {
  connect(&server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* client = server_.nextPendingConnection()) {
      connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
      connect(client, &QLocalSocket::readyRead, this, [this, client] {
        if (!client->canReadLine()) return;
        if (client->readLine() == kRaise) {
          client->write(raise_ && raise_() ? kShown : kNotShown);
          client->flush();
        }
        client->disconnectFromServer();
      });
    }
  });
}

SingleInstance::~SingleInstance() {
  server_.close();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

SingleInstance::Outcome SingleInstance::claim() {
  std::error_code ec;
  std::filesystem::create_directories(lock_path_.parent_path(), ec);
  // Close-on-exec: the engine started later must not inherit (and so keep) this lock.
  lock_fd_ = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ >= 0 && ::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
    // The lock is ours, so a socket left at the name is a dead run's.
    QLocalServer::removeServer(socket_);
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    server_.listen(socket_);
    return Outcome::first;
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
  return ask_first();
}

SingleInstance::Outcome SingleInstance::ask_first() {
  // The first one may still be starting: try again until it listens or the limit passes.
  auto deadline = std::chrono::steady_clock::now() + kAskLimit;
  for (;;) {
    QLocalSocket socket;
    socket.connectToServer(socket_);
    if (socket.waitForConnected(1000)) {
      socket.write(kRaise);
      if (!socket.waitForBytesWritten(1000)) return Outcome::unreachable;
      // The answer comes once the window was shown, which may take a moment.
      while (!socket.canReadLine() && socket.state() == QLocalSocket::ConnectedState &&
             socket.waitForReadyRead(static_cast<int>(kAskLimit.count()))) {
      }
      if (!socket.canReadLine()) return Outcome::unreachable;
      return socket.readLine() == kShown ? Outcome::handed_over : Outcome::not_shown;
    }
    if (std::chrono::steady_clock::now() >= deadline) return Outcome::unreachable;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace veldrune::app
