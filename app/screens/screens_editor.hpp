// The screens editor: this desk's monitors drawn in true size on a canvas, grouped as they are
// fixed to each other, moved by dragging, by the arrow keys or by typed positions, with the
// controls under the canvas (position, Revert and Apply, the selected monitor's inputs and its
// advanced settings) and the zoom. Moves are kept in Model::deskEdit until Apply sends them.
//
// The editor works without the Screens page around it: the first-run wizard embeds it too.
// Its host hands it the engine's screen layout and the positions to show whenever they change.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/model/model.hpp"
#include "app/screens/desk_layout.hpp"
#include "app/screens/layout_geometry.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QShortcut;
class QToolButton;
class QVBoxLayout;

namespace veldrune::app {

struct EditorOptions {
  bool interactive = true;
  // The tallest the canvas area may grow, and its height while expanded.
  double canvasHeight = 300;
  bool applyButtons = true;
  bool showHint = true;
  // Only where the host can give the editor its whole height: zoom buttons, the expand
  // toggle and zooming with the wheel.
  bool expandable = false;
};

class ScreensCanvas;
class AdvancedScreen;
class SelectedInputs;

class ScreensEditor final : public QWidget {
  Q_OBJECT
 public:
  using Positions = Model::Positions;

  struct Drag {
    std::string group;
    LayoutPoint start;
    LayoutPoint origin;
    bool operator==(const Drag&) const = default;
  };
  struct Spot {
    DeskGroup group;
    LayoutPoint origin;
    bool placed = false;
  };
  enum class Direction { up, down, left, right };

  ScreensEditor(Model& model, EditorOptions options, QWidget* parent = nullptr);
  ~ScreensEditor() override;

  void setArrangement(const ScreenLayout& layout, const Positions& positions);
  void setCanvasHeight(double points);
  // The expand toggle's state; meaningful only when expandable.
  bool expanded() const { return expanded_; }
  void setExpanded(bool on);
  // What plays the alert sound (tests listen to it).
  void setBeep(std::function<void()> beep) { beep_ = std::move(beep); }

  // The arrangement as drawn.
  Model& model() const { return model_; }
  const ScreenLayout& layout() const { return layout_; }
  const EditorOptions& options() const { return options_; }
  Positions working() const;
  bool edited() const;
  std::vector<DeskGroup> groups() const;
  std::vector<Spot> spots() const;
  std::vector<Rect> others(const std::string& group_id) const;
  Rect content() const;
  double minScale() const;
  std::optional<LayoutPoint> position(const std::string& key) const;
  const DeskScreen* screen(const std::string& key) const;
  std::optional<DeskGroup> group(const std::string& key) const;
  std::string hint() const;

  // Edits, written into Model::deskEdit.
  void set(const DeskGroup& group, LayoutPoint at);
  void remove(const DeskGroup& group);
  // Moves the group by the distance unless it would then overlap another; beeps if so.
  void nudge(const DeskGroup& group, double dx, double dy);
  void move(Direction direction, bool tenMillimetres);
  // Places the selected monitor's corner at a typed position (whole millimetres).
  void typePosition(std::optional<double> x, std::optional<double> y);
  void apply();
  void revert();

  // A drag of a group, as the canvas reports it: start, pointer travel in points, end.
  void dragChanged(const Spot& spot, QPointF travel, bool precise);
  void dragEnded(bool precise);
  const std::optional<Drag>& drag() const { return drag_; }

  // Zoom relative to the base scale, kept within its limits.
  double zoom() const { return zoom_; }
  void setZoom(double wanted);
  void fit();
  Viewport viewport() const { return viewport_; }
  QSizeF canvasSize() const { return canvasSize_; }
  ScreensCanvas* canvas() const { return canvas_; }
  QWidget* canvasArea() const { return area_; }
  QWidget* zoomButtons() const { return zoomRow_; }
  // The advanced settings of the selected monitor while they are shown.
  QWidget* advancedSheet() const;
  // The height the canvas area takes.
  double areaHeight() const;

  void beep() const;

 signals:
  void expandedChanged(bool on);

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Scales {
    Viewport fit;
    double base = 0;
    double effective = 0;
  };
  Scales scales(QSizeF size) const;
  void relayout();
  void refresh();
  void refreshControls();
  void scrollToFocus();
  void selectInitially();
  // The canvas area's height for the content, the width and the zoom.
  void fit_height();
  LayoutPoint focusPoint() const;

  Model& model_;
  EditorOptions options_;
  ScreenLayout layout_;
  Positions positions_;
  bool expanded_ = false;
  std::function<void()> beep_;

  std::optional<Drag> drag_;
  std::optional<Viewport> frozen_;
  std::optional<QSizeF> frozenSize_;
  double canvasWidth_ = 540;
  QSizeF areaSize_{540, 300};
  double zoom_ = 1;
  std::optional<double> pinchBase_;
  double pinch_ = 1;
  Viewport viewport_;
  QSizeF canvasSize_{540, 300};

  QWidget* area_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  ScreensCanvas* canvas_ = nullptr;
  QWidget* zoomRow_ = nullptr;
  QToolButton* expandButton_ = nullptr;
  QWidget* controls_ = nullptr;
  QLabel* hint_ = nullptr;
  QLabel* title_ = nullptr;
  QWidget* fields_ = nullptr;
  QLineEdit* x_ = nullptr;
  QLineEdit* y_ = nullptr;
  QLabel* size_ = nullptr;
  QPushButton* revert_ = nullptr;
  QPushButton* apply_ = nullptr;
  QWidget* inputs_ = nullptr;
  QVBoxLayout* inputsLayout_ = nullptr;
  QToolButton* advancedToggle_ = nullptr;
  QVBoxLayout* advancedBox_ = nullptr;
  QPointer<AdvancedScreen> advanced_;
  QPointer<SelectedInputs> selectedInputs_;
  std::optional<DeskScreen> listedInputs_;
  QShortcut* escape_ = nullptr;
  bool selectPending_ = false;
  std::string advancedIdentity_;
};

// Asks "Clear the screen layout?" and runs `clear` on the destructive answer.
void ask_clear_layout(QWidget* parent, std::function<void()> clear);

}  // namespace veldrune::app
