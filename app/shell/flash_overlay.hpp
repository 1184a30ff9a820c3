// Lights up the edges of the screen that holds a rectangle when the engine asks (the state
// document's `flash` section, with a sequence number that only grows): a frameless window over
// that one screen that never takes focus, lets every click through, stays above other windows,
// fades in, stays and fades out. A flash already in the first document seen, a repeated
// number, an empty rectangle and a flash that comes while one shows are not shown.
// Without a compositor a window can be neither see-through nor faded: only a thin outline
// along the edges is drawn, for a moment, so nothing under it is hidden for long.
#pragma once

#include <QPointer>
#include <QRect>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "app/model/agent_state.hpp"

class QScreen;

namespace veldrune::app {

struct FlashTiming {
  std::chrono::milliseconds fade_in{120};
  std::chrono::milliseconds hold{500};
  std::chrono::milliseconds fade_out{600};
  std::chrono::milliseconds outline{400};  // how long the outline shows without a compositor
};

class FlashOverlay final : public QObject {
  Q_OBJECT
 public:
  using Timing = FlashTiming;
  static constexpr int kBand = 36;    // the glow's depth from each edge, in pixels
  static constexpr int kOutline = 4;  // the outline's width without a compositor

  // `composites` tells whether windows can be see-through; by default the desktop is asked.
  explicit FlashOverlay(Timing timing = Timing(), std::function<bool()> composites = nullptr,
                        QObject* parent = nullptr);
  ~FlashOverlay() override;

  // Called with every state document that decodes.
  void update(const std::optional<AgentState::Flash>& flash);

  // The glow window while one shows.
  QWidget* window() const { return window_; }
  const std::optional<std::int64_t>& lastSeq() const { return lastSeq_; }

  // The index of the first screen whose bounds (in the desktop's pixels) hold the centre of
  // the rectangle; none when no screen does.
  static std::optional<std::size_t> screen_holding(const std::vector<QRect>& screens,
                                                   const AgentState::Flash& flash);

 signals:
  // The glow window closed.
  void finished();

 private:
  void show_on(QScreen* screen);

  Timing timing_;
  std::function<bool()> composites_;
  std::optional<std::int64_t> lastSeq_;
  QPointer<QWidget> window_;
};

}  // namespace veldrune::app
