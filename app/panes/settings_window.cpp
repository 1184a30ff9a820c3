#include "app/panes/settings_window.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QScreen>
#include <QSettings>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <algorithm>

#include "app/model/app_paths.hpp"
#include "app/panes/engine_line.hpp"
#include "app/panes/form.hpp"
#include "app/panes/session_notice.hpp"
#include "app/panes/sign_in_sheet.hpp"
#include "app/panes/tab_panes.hpp"
#include "app/screens/screens_page.hpp"
#include "app/shell/placeholder.hpp"

namespace veldrune::app {

class SettingsFrame final : public QWidget {
 public:
  explicit SettingsFrame(SettingsWindow& owner) : owner_(owner) {}

 protected:
  void closeEvent(QCloseEvent* event) override {
    owner_.save_geometry();
    QWidget::closeEvent(event);
    emit owner_.closed();
  }

 private:
  SettingsWindow& owner_;
};

namespace {

constexpr int kTabRole = Qt::UserRole + 1;

// A sidebar row: the badge and the title, on a rounded highlight while selected.
class SidebarRow final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    return {option.rect.width(), std::max(30, option.fontMetrics.height() + 12)};
  }

  void paint(QPainter* p, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    QRectF row = QRectF(option.rect).adjusted(8, 1, -8, -1);
    bool selected = option.state & QStyle::State_Selected;
    QColor text = option.palette.color(QPalette::WindowText);
    if (selected) {
      QColor fill = option.palette.color(QPalette::Active, QPalette::Highlight);
      p->setPen(Qt::NoPen);
      p->setBrush(fill);
      p->drawRoundedRect(row, 6, 6);
      text = option.palette.color(QPalette::Active, QPalette::HighlightedText);
    }
    if (option.state & QStyle::State_HasFocus && !selected) {
      QColor ring = option.palette.color(QPalette::Highlight);
      ring.setAlphaF(0.5);
      p->setPen(QPen(ring, 1.5));
      p->setBrush(Qt::NoBrush);
      p->drawRoundedRect(row, 6, 6);
    }
    auto tab = static_cast<SettingsTab>(index.data(kTabRole).toInt());
    QPixmap icon = badge(tab_symbol(tab), tint(tab), 20, p->device()->devicePixelRatioF() * 2);
    QPointF at(row.left() + 6, row.center().y() - 10);
    p->drawPixmap(at, icon);
    p->setPen(text);
    p->setFont(option.font);
    QRectF label(at.x() + 28, row.top(), row.right() - at.x() - 32, row.height());
    p->drawText(label, Qt::AlignLeft | Qt::AlignVCenter, index.data(Qt::DisplayRole).toString());
    p->restore();
  }
};

// The sidebar's background: a shade apart from the detail, with a hairline at its edge.
class SidebarBack final : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QColor window = palette().color(QPalette::Window);
    bool dark = window.lightness() < 128;
    p.fillRect(rect(), dark ? window.lighter(112) : window.darker(104));
    p.setPen(dark ? QColor(0, 0, 0, 120) : QColor(0, 0, 0, 30));
    p.drawLine(width() - 1, 0, width() - 1, height());
  }
};

QWidget* make_pane(SettingsTab tab, Model& model, QWidget* parent) {
  switch (tab) {
    case SettingsTab::screens:
      return make_screens_page(model, parent);
    case SettingsTab::sharing:
      return make_sharing_pane(model, parent);
    case SettingsTab::shortcuts:
      return make_shortcuts_pane(model, parent);
    case SettingsTab::computers:
      return make_computers_pane(model, parent);
    case SettingsTab::folders:
      return make_folders_pane(model, parent);
    case SettingsTab::ssh:
      return make_ssh_pane(model, parent);
    case SettingsTab::general:
      return make_general_pane(model, parent);
    case SettingsTab::desks:
      return make_desks_pane(model, parent);
  }
  return nullptr;
}

}  // namespace

QWidget* unbuilt_pane(const char* title, QWidget* parent) {
  auto* pane = new QWidget(parent);
  placeholder_title(pane, QString::fromUtf8(title));
  return pane;
}

std::string title(SettingsTab tab) {
  switch (tab) {
    case SettingsTab::screens:
      return "Screens";
    case SettingsTab::sharing:
      return "Sharing";
    case SettingsTab::shortcuts:
      return "Shortcuts";
    case SettingsTab::computers:
      return "Computers";
    case SettingsTab::folders:
      return "Folders";
    case SettingsTab::ssh:
      return "SSH";
    case SettingsTab::general:
      return "General";
    case SettingsTab::desks:
      return "Desks";
  }
  return "";
}

std::string file(SettingsTab tab) {
  std::string name = title(tab);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
    return c == ' ' ? '-' : static_cast<char>(std::tolower(c));
  });
  return name;
}

std::optional<SettingsTab> settings_tab(const std::string& text) {
  for (SettingsTab tab : kSettingsTabs) {
    if (title(tab) == text) return tab;
  }
  return std::nullopt;
}

Symbol tab_symbol(SettingsTab tab) {
  switch (tab) {
    case SettingsTab::screens:
      return Symbol::display;
    case SettingsTab::sharing:
      return Symbol::arrows;
    case SettingsTab::shortcuts:
      return Symbol::keyboard;
    case SettingsTab::computers:
      return Symbol::network;
    case SettingsTab::folders:
      return Symbol::folder;
    case SettingsTab::ssh:
      return Symbol::terminal;
    case SettingsTab::general:
      return Symbol::gear;
    case SettingsTab::desks:
      return Symbol::people;
  }
  return Symbol::display;
}

QColor tint(SettingsTab tab) {
  switch (tab) {
    case SettingsTab::screens:
    case SettingsTab::computers:
    case SettingsTab::folders:
      return QColor(0x00, 0x7A, 0xFF);
    case SettingsTab::sharing:
      return QColor(0x34, 0xC7, 0x59);
    case SettingsTab::shortcuts:
    case SettingsTab::general:
      return QColor(0x8E, 0x8E, 0x93);
    case SettingsTab::ssh:
      return QColor::fromRgbF(0.12, 0.12, 0.12);
    case SettingsTab::desks:
      return QColor(0xFF, 0x95, 0x00);
  }
  return Qt::gray;
}

bool listed(SettingsTab tab, const AgentState& state) {
  return tab != SettingsTab::desks ||
         (state.site && (state.site->admin || state.site->admin_change));
}

SettingsWindow& SettingsWindow::shared() {
  static SettingsWindow* window = new SettingsWindow(Model::shared());  // lives with the process
  return *window;
}

SettingsWindow::SettingsWindow(Model& model, QObject* parent) : QObject(parent), model_(model) {
  connect(&model_, &Model::changed, this, [this](Model::Field field) {
    if (field == Model::Field::state) refresh_sidebar();
    if (field == Model::Field::showingSignIn) follow_sheet();
  });
}

SettingsWindow::~SettingsWindow() { delete window_; }

QWidget* SettingsWindow::make() {
  build();
  return window_;
}

void SettingsWindow::build() {
  if (window_) window_->deleteLater();
  panes_.clear();

  auto* frame = new SettingsFrame(*this);
  frame->setObjectName("settingsWindow");
  frame->setWindowTitle("Veldrune");
  frame->setAttribute(Qt::WA_DeleteOnClose, false);
  frame->resize(kContentSize);
  frame->setMinimumSize(kMinimumSize);

  auto* layout = new QHBoxLayout(frame);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  auto* back = new SidebarBack(frame);
  auto* back_layout = new QVBoxLayout(back);

  sidebar_ = new QListWidget(back);
  back_layout->addWidget(sidebar_);
  sidebar_->setObjectName("sidebar");
  sidebar_->setAccessibleName(tr("Settings"));
  sidebar_->setFrameShape(QFrame::NoFrame);
  sidebar_->setIconSize({20, 20});
  sidebar_->setMinimumWidth(180);
  sidebar_->setMaximumWidth(240);
  sidebar_->setFixedWidth(kSidebarWidth);
  sidebar_->setSelectionMode(QAbstractItemView::SingleSelection);
  sidebar_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  back_layout->setContentsMargins(0, 8, 1, 8);
  sidebar_->setItemDelegate(new SidebarRow(sidebar_));
  sidebar_->viewport()->setAutoFillBackground(false);
  sidebar_->setAutoFillBackground(false);
  for (SettingsTab tab : kSettingsTabs) {
    auto* item = new QListWidgetItem(tr(title(tab).c_str()), sidebar_);
    item->setData(kTabRole, static_cast<int>(tab));
    item->setToolTip(item->text());
  }
  layout->addWidget(back);

  auto* detail = new QWidget(frame);
  auto* column = new QVBoxLayout(detail);
  column->setContentsMargins(0, 14, 0, 0);
  column->setSpacing(4);
  // What limits Veldrune here comes first, above every pane.
  auto* session = new SessionNotice(detail);
  session->setContentsMargins(20, 0, 20, 8);
  column->addWidget(session);
  auto* engine = new EngineLine(model_, detail);
  engine->setContentsMargins(20, 0, 20, 8);
  column->addWidget(engine);
  title_ = new QLabel(detail);
  title_->setObjectName("detailTitle");
  QFont font = title_->font();
  font.setPointSizeF(font.pointSizeF() * 1.35);
  font.setWeight(QFont::Bold);
  title_->setFont(font);
  title_->setContentsMargins(22, 0, 22, 0);
  column->addWidget(title_);
  detail_ = new QStackedWidget(detail);
  column->addWidget(detail_, 1);
  layout->addWidget(detail, 1);
  gate_ = new EngineGate(model_, detail_);

  connect(sidebar_, &QListWidget::itemSelectionChanged, this, [this] {
    QList<QListWidgetItem*> chosen = sidebar_->selectedItems();
    if (chosen.isEmpty()) {
      // A Desks selection whose row went away is no choice of the person's.
      if (tab_ && !listed(*tab_, model_.state())) return;
      tab_ = std::nullopt;
    } else {
      tab_ = static_cast<SettingsTab>(chosen.front()->data(kTabRole).toInt());
    }
    show_detail();
  });

  window_ = frame;
  restored_ = false;
  refresh_sidebar();
  set_tab(tab_);
  follow_sheet();
}

QWidget* SettingsWindow::pane(SettingsTab tab) const {
  auto at = panes_.find(tab);
  return at == panes_.end() ? nullptr : at->second.data();
}

void SettingsWindow::select(SettingsTab tab) {
  if (!window_) build();
  set_tab(tab);
}

void SettingsWindow::show(std::optional<SettingsTab> tab) {
  if (!window_) build();
  if (!restored_) {
    restore_geometry();
    restored_ = true;
  }
  if (tab) set_tab(*tab);
  // A minimized window is restored, keeping it maximized or full screen if it was.
  if (window_->isMinimized())
    window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void SettingsWindow::set_tab(std::optional<SettingsTab> tab) {
  tab_ = tab;
  {
    QSignalBlocker quiet(sidebar_);
    sidebar_->clearSelection();
    if (tab) {
      QListWidgetItem* item = sidebar_->item(static_cast<int>(*tab));
      if (!item->isHidden()) {
        item->setSelected(true);
        sidebar_->setCurrentItem(item);
      }
    }
  }
  sidebar_->viewport()->update();
  show_detail();
}

void SettingsWindow::refresh_sidebar() {
  if (!sidebar_) return;
  for (SettingsTab tab : kSettingsTabs) {
    QListWidgetItem* item = sidebar_->item(static_cast<int>(tab));
    bool hide = !listed(tab, model_.state());
    if (item->isHidden() == hide) continue;
    QSignalBlocker quiet(sidebar_);
    item->setHidden(hide);
    if (!hide && tab_ == tab) item->setSelected(true);
  }
}

void SettingsWindow::show_detail() {
  SettingsTab tab = shown();
  set_text(title_, tr(title(tab).c_str()));
  QPointer<QWidget>& slot = panes_[tab];
  if (!slot) {
    slot = make_pane(tab, model_, detail_);
    slot->setObjectName(QString::fromStdString(file(tab)) + "Pane");
    detail_->addWidget(slot);
    gate_->apply();
  }
  detail_->setCurrentWidget(slot);
}

void SettingsWindow::follow_sheet() {
  if (!window_) return;
  if (model_.showingSignIn() && !sheet_) {
    sheet_ = new SignInSheet(model_, false, window_);
    sheet_->setWindowModality(Qt::WindowModal);
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
    sheet_->open();
  } else if (!model_.showingSignIn() && sheet_) {
    sheet_->close();
  }
}

namespace {

QString geometry_file(const Model& model) {
  return QString::fromStdString(
      (model.paths().engine_lock.parent_path() / ("settings-window" + instance_suffix() + ".ini"))
          .string());
}

}  // namespace

void SettingsWindow::save_geometry() {
  if (!window_) return;
  QSettings settings(geometry_file(model_), QSettings::IniFormat);
  settings.setValue("VeldruneSettings/geometry", window_->saveGeometry());
}

void SettingsWindow::restore_geometry() {
  QSettings settings(geometry_file(model_), QSettings::IniFormat);
  QByteArray geometry = settings.value("VeldruneSettings/geometry").toByteArray();
  if (!geometry.isEmpty() && window_->restoreGeometry(geometry)) return;
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame = window_->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window_->move(frame.topLeft());
  }
}

}  // namespace veldrune::app
