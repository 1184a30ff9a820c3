#include "app/shell/flash_overlay.hpp"

#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScreen>
#include <QTimer>

namespace veldrune::app {

namespace {

// The screen's bounds in the desktop's own pixels, which the engine's rectangle uses: Qt keeps
// a screen's origin in those pixels and scales only its size.
QRect native_bounds(const QScreen* screen) {
  QRect logical = screen->geometry();
  qreal ratio = screen->devicePixelRatio();
  return QRect(logical.topLeft(), (QSizeF(logical.size()) * ratio).toSize());
}

// Whether a compositing manager runs on the X display: it owns the selection
// "_NET_WM_CM_S" + the screen's number. Other platforms composite.
bool desktop_composites() {
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr) return true;
  xcb_connection_t* connection = x11->connection();
  QByteArray display = qgetenv("DISPLAY");
  qsizetype dot = display.lastIndexOf('.');
  QByteArray screen = dot > display.lastIndexOf(':') ? display.mid(dot + 1) : QByteArray("0");
  QByteArray name = "_NET_WM_CM_S" + screen;
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 1, static_cast<uint16_t>(name.size()), name.data()),
      nullptr);
  if (atom == nullptr) return false;
  bool owned = false;
  if (atom->atom != XCB_ATOM_NONE) {
    xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
    owned = owner != nullptr && owner->owner != XCB_WINDOW_NONE;
    free(owner);
  }
  free(atom);
  return owned;
}

class Glow final : public QWidget {
 public:
  // `outline`: a thin solid line along the edges instead of the fading glow.
  explicit Glow(bool outline)
      : band_(outline ? FlashOverlay::kOutline : FlashOverlay::kBand), outline_(outline) {
    // Above everything, out of the window manager's hands (so it never gets focus), and
    // transparent to the pointer: clicks and scrolling reach the windows below.
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                   Qt::X11BypassWindowManagerHint | Qt::WindowDoesNotAcceptFocus |
                   Qt::WindowTransparentForInput | Qt::NoDropShadowWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::NoFocus);
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    // Only the bands belong to the window: without a compositor the middle would otherwise
    // cover the screen.
    setMask(QRegion(rect()).subtracted(QRegion(rect().adjusted(band_, band_, -band_, -band_))));
  }

  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    QColor accent = palette().color(QPalette::Highlight);
    int band = band_;
    if (outline_) {
      painter.fillRect(rect(), accent);  // the mask keeps only the edges
      return;
    }
    auto glow = [&](QRect area, QPointF from, QPointF to) {
      QLinearGradient gradient(from, to);
      QColor middle = accent, clear = accent;
      middle.setAlphaF(0.35);
      clear.setAlphaF(0);
      gradient.setColorAt(0, accent);
      gradient.setColorAt(0.5, middle);
      gradient.setColorAt(1, clear);
      painter.fillRect(area, gradient);
    };
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect(), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    int w = width(), h = height();
    glow(QRect(0, 0, w, band), QPointF(0, 0), QPointF(0, band));
    glow(QRect(0, h - band, w, band), QPointF(0, h), QPointF(0, h - band));
    glow(QRect(0, 0, band, h), QPointF(0, 0), QPointF(band, 0));
    glow(QRect(w - band, 0, band, h), QPointF(w, 0), QPointF(w - band, 0));
  }

 private:
  int band_;
  bool outline_;
};

}  // namespace

FlashOverlay::FlashOverlay(Timing timing, std::function<bool()> composites, QObject* parent)
    : QObject(parent),
      timing_(timing),
      composites_(composites ? std::move(composites) : desktop_composites) {}

FlashOverlay::~FlashOverlay() { delete window_; }

std::optional<std::size_t> FlashOverlay::screen_holding(const std::vector<QRect>& screens,
                                                        const AgentState::Flash& flash) {
  double cx = static_cast<double>(flash.x) + static_cast<double>(flash.w) * 0.5;
  double cy = static_cast<double>(flash.y) + static_cast<double>(flash.h) * 0.5;
  for (std::size_t i = 0; i < screens.size(); ++i) {
    const QRect& s = screens[i];
    if (cx >= s.x() && cx < s.x() + s.width() && cy >= s.y() && cy < s.y() + s.height()) return i;
  }
  return std::nullopt;
}

void FlashOverlay::update(const std::optional<AgentState::Flash>& flash) {
  if (!flash) return;
  bool fresh = lastSeq_ && flash->seq != *lastSeq_;
  lastSeq_ = flash->seq;
  if (!fresh || flash->w <= 0 || flash->h <= 0 || window_) return;

  QList<QScreen*> screens = QGuiApplication::screens();
  std::vector<QRect> bounds;
  for (const QScreen* screen : screens) bounds.push_back(native_bounds(screen));
  auto index = screen_holding(bounds, *flash);
  QScreen* screen =
      index ? screens[static_cast<qsizetype>(*index)] : QGuiApplication::primaryScreen();
  if (screen) show_on(screen);
}

void FlashOverlay::show_on(QScreen* screen) {
  const bool outline = !composites_();
  auto* glow = new Glow(outline);
  window_ = glow;
  connect(glow, &QObject::destroyed, this, &FlashOverlay::finished);
  glow->setScreen(screen);
  glow->setGeometry(screen->geometry());
  if (outline) {
    // Nothing fades without a compositor: the outline shows and goes.
    glow->show();
    glow->raise();
    QTimer::singleShot(timing_.outline, glow, &QWidget::close);
    return;
  }
  glow->setWindowOpacity(0);
  glow->show();
  glow->raise();

  auto* fade_in = new QPropertyAnimation(glow, "windowOpacity", glow);
  fade_in->setDuration(static_cast<int>(timing_.fade_in.count()));
  fade_in->setEndValue(1.0);
  connect(fade_in, &QPropertyAnimation::finished, glow, [this, glow] {
    QTimer::singleShot(timing_.hold, glow, [this, glow] {
      auto* fade_out = new QPropertyAnimation(glow, "windowOpacity", glow);
      fade_out->setDuration(static_cast<int>(timing_.fade_out.count()));
      fade_out->setEndValue(0.0);
      connect(fade_out, &QPropertyAnimation::finished, glow, &QWidget::close);
      fade_out->start(QAbstractAnimation::DeleteWhenStopped);
    });
  });
  fade_in->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace veldrune::app
