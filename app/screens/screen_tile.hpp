// One desk monitor on the screens canvas: the lines it shows (one per input, or one per
// computer when its inputs are unknown), what each line offers in its menu, and the drawing of
// the tile, a small monitor with a name pill, its lines, and the selection and pointer marks.
#pragma once

#include <QColor>
#include <QPainter>
#include <QRectF>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/model/model.hpp"

class QMenu;

namespace veldrune::app {

// The canvas colours, per colour scheme.
struct ScreenGreys {
  QColor bezel, bezelStroke, desktopTop, desktopBottom, pill, showing, showingBar, line;
  double bezelWidth = 2;

  static ScreenGreys of(bool dark);
  static QColor rgb(unsigned v, double opacity = 1);
};

struct TileRow {
  std::string id;  // "i" + input code, or "c" + node id
  std::string label;
  std::string text;
  std::string node;     // the computer on the line; empty when nobody is known
  std::string machine;  // its name for the menu
  bool showing = false;
  bool dim = false;
  std::string warning;
  std::optional<DeskScreen::Input> input;

  bool operator==(const TileRow&) const = default;
};

struct MenuEntry {
  MenuEntry(std::string text, bool separatorBefore, std::function<void()> run,
            std::vector<MenuEntry> submenu = {})
      : text(std::move(text)),
        separatorBefore(separatorBefore),
        run(std::move(run)),
        submenu(std::move(submenu)) {}

  std::string text;
  bool separatorBefore = false;
  std::function<void()> run;
  std::vector<MenuEntry> submenu;  // a submenu titled `text` instead of `run`
};

// Adds the entries to a menu; a separator that would open the menu is left out.
void fill_menu(QMenu* menu, const std::vector<MenuEntry>& entries);

// Rows of one tile that fit its height.
struct RowFit {
  double height = 0;       // of each row
  std::size_t drawn = 0;   // rows drawn from the top
  std::size_t hidden = 0;  // rows left out; an overflow line says how many
  bool operator==(const RowFit&) const = default;
};

struct ScreenTile {
  static constexpr double rowHeight = 17;
  static constexpr double bezel = 4;

  static std::vector<TileRow> rows(const DeskScreen& screen);
  // The monitor has more than one computer or more than one input to switch between.
  static bool canSwitch(const DeskScreen& screen);
  static std::string warning(const DeskScreen& screen, const std::string& node_id);
  // A click on the line switches the monitor to its computer.
  static bool clickable(const TileRow& row, const DeskScreen& screen, bool interactive);
  static std::vector<MenuEntry> menu(const TileRow& row, const DeskScreen& screen, Model& model);
  static RowFit fit(std::size_t rows, double tileHeight);
  // Whether the tile carries the pointer mark.
  static bool pointerHere(const ScreenLayout& layout, const DeskScreen& screen);
};

// What a drawn tile looks like beyond its monitor.
struct TileLook {
  bool selected = false;
  bool pointerHere = false;
  bool pending = false;
  bool interactive = false;
  bool dark = false;
  std::string hoverRow;  // id of the line under the pointer
};

// Where the parts of a drawn tile lie, for clicks, menus and tooltips.
struct TileParts {
  QRectF frame;
  std::vector<std::pair<QRectF, TileRow>> rows;
};

TileParts tile_parts(const DeskScreen& screen, const QRectF& frame);
void paint_tile(QPainter& painter, const DeskScreen& screen, const QRectF& frame,
                const TileLook& look, const QPalette& palette);
// The tooltip of a line.
std::string row_tooltip(const TileRow& row, bool clickable);
// The text an assistive technology reads for a tile or a line.
std::string tile_label(const DeskScreen& screen);
std::string row_label(const TileRow& row);

// The warning marks shared by the tile lines and the selected-inputs list.
void paint_warning(QPainter& painter, const QRectF& box, bool dim, const QPalette& palette);

// The colour with the opacity `alpha` (0 to 1), for the tiles and the canvas around them.
QColor with_alpha(QColor c, double alpha);

}  // namespace veldrune::app
