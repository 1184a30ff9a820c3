// The drawing area of the screens editor: the background, one group of tiles per spot with
// its shadow, the lines where the pointer crosses, and the pointer and keyboard handling that
// selects, drags, nudges and opens menus.
#pragma once

#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "app/screens/screen_tile.hpp"
#include "app/screens/screens_editor.hpp"

namespace veldrune::app {

class ScreensCanvas final : public QWidget {
  Q_OBJECT
 public:
  explicit ScreensCanvas(ScreensEditor& editor);

  // Where the monitor's tile is drawn, in canvas points; none when it is not drawn.
  std::optional<QRectF> tileRect(const std::string& key) const;
  // The menu a right click at the point opens: a line's own menu, else its group's.
  std::vector<MenuEntry> menuAt(QPointF at) const;
  // The menu the Menu key opens for the selected monitor.
  std::vector<MenuEntry> keyboardMenu() const;
  // The segments drawn, in millimetres.
  std::vector<Segment> crossings() const;
  // The point kept in view, in canvas points.
  QPointF focusAnchor() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  bool event(QEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  struct Hit {
    std::size_t spot = 0;
    std::string key;
    std::optional<TileRow> row;
  };
  std::optional<Hit> hitAt(QPointF at) const;
  std::vector<MenuEntry> groupMenu(const ScreensEditor::Spot& spot) const;
  void select(const std::string& key);
  void showMenu(const std::vector<MenuEntry>& entries, QPoint global);

  ScreensEditor& editor_;
  struct Press {
    QPointF at;
    std::optional<Hit> hit;
    bool dragging = false;
  };
  std::optional<Press> press_;
  std::string hoverRow_;
};

}  // namespace veldrune::app
