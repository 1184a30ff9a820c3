// Where command lines go. In the application: the engine's command client, one run after
// another in the order given, so that "on" then "off" reaches the engine as "on" then "off".
// In tests: a recorder.
#pragma once

#include <QObject>
#include <QProcess>
#include <QTimer>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>

namespace veldrune::app {

class CommandSink {
 public:
  virtual ~CommandSink() = default;
  // Hands one command line to the engine; returns at once.
  virtual void send(const std::string& line) = 0;
  // Likewise, and calls `ended` once the line has gone as far as it goes: handed to the
  // engine, or given up. A sink that hands a line over before `send` returns calls it at once.
  virtual void send_then(const std::string& line, std::function<void()> ended) {
    send(line);
    if (ended) ended();
  }
};

// Runs `veldrune-agent send -` for each line, one client at a time, in order, and hands it the
// line on standard input: lines carry sign-in codes, and a program's arguments are readable by
// every local user while it runs. A client that does not end within its limit is killed and
// the next line goes on. Lines are dropped without a trace when the program is missing, as
// nothing could deliver them.
class AgentClientQueue final : public QObject, public CommandSink {
  Q_OBJECT
 public:
  static constexpr std::chrono::milliseconds kClientLimit{10'000};

  explicit AgentClientQueue(std::filesystem::path program, QObject* parent = nullptr);
  ~AgentClientQueue() override;

  void send(const std::string& line) override;
  // `ended` follows the end of the line's client, whatever its status.
  void send_then(const std::string& line, std::function<void()> ended) override;

  // Lines waiting, the running one included.
  std::size_t waiting() const { return lines_.size(); }

 private:
  struct Line {
    std::string text;
    std::function<void()> ended;
  };
  void start_next();
  void finished();

  std::filesystem::path program_;
  std::deque<Line> lines_;
  QProcess* client_ = nullptr;
  QTimer limit_;
};

}  // namespace veldrune::app
