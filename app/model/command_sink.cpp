#include "app/model/command_sink.hpp"

namespace veldrune::app {

AgentClientQueue::AgentClientQueue(std::filesystem::path program, QObject* parent)
    : QObject(parent), program_(std::move(program)) {
  limit_.setSingleShot(true);
  connect(&limit_, &QTimer::timeout, this, [this] {
    if (client_) client_->kill();  // finished() follows through the process's signals
  });
}

AgentClientQueue::~AgentClientQueue() {
  if (client_) {
    client_->disconnect(this);
    client_->kill();
    client_->waitForFinished(1000);
  }
}

void AgentClientQueue::send(const std::string& line) { send_then(line, nullptr); }

void AgentClientQueue::send_then(const std::string& line, std::function<void()> ended) {
  std::error_code ec;
  if (!std::filesystem::exists(program_, ec)) {
    if (ended) ended();
    return;
  }
  lines_.push_back({line, std::move(ended)});
  if (!client_) start_next();
}

void AgentClientQueue::start_next() {
  if (lines_.empty()) return;
  client_ = new QProcess(this);
  client_->setProgram(QString::fromStdString(program_.string()));
  client_->setArguments({"send", "-"});
  client_->setStandardOutputFile(QProcess::nullDevice());
  client_->setStandardErrorFile(QProcess::nullDevice());
  connect(client_, &QProcess::finished, this, &AgentClientQueue::finished);
  connect(client_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) finished();
  });
  limit_.start(kClientLimit);
  // A start that fails at once may already have moved the queue on: write to this client.
  QProcess* child = client_;
  QByteArray line = QByteArray::fromStdString(lines_.front().text);
  child->start();
  // Kept until the process runs, then written; the end of input ends the line.
  child->write(line);
  child->closeWriteChannel();
}

void AgentClientQueue::finished() {
  if (!client_) return;
  limit_.stop();
  client_->disconnect(this);
  client_->deleteLater();
  client_ = nullptr;
  std::function<void()> ended = std::move(lines_.front().ended);
  lines_.pop_front();
  if (ended) ended();
  if (!client_) start_next();  // `ended` may have sent a line, which started its client
}

}  // namespace veldrune::app
