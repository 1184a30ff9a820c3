#include "app/shell/about_window.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>

#include "app/shell/appearance.hpp"
#include "app/shell/artwork.hpp"

namespace veldrune::app {

namespace {

QPointer<QWidget> open_window;

constexpr unsigned kSurface[] = {0xFFFFFF, 0x1C1C1C};
constexpr unsigned kPrimary[] = {0x222222, 0xE9E9E9};
constexpr unsigned kSecondary[] = {0x555555, 0xB7B7B7};

QColor house(const QPalette& palette, const unsigned (&colors)[2]) {
  return house_color(palette, colors[0], colors[1]);
}

QLabel* text_label(const QString& text, int pixels, QFont::Weight weight, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QFont font = label->font();
  font.setPixelSize(pixels);
  font.setWeight(weight);
  label->setFont(font);
  label->setAlignment(Qt::AlignCenter);
  return label;
}

class AboutWindow final : public QWidget {
 public:
  explicit AboutWindow(const std::string& version) {
    setWindowTitle("About Veldrune");
    setAccessibleName("About Veldrune");
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    setAutoFillBackground(true);
    setFixedWidth(360);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 28, 24, 24);
    column->setSpacing(0);

    icon_ = new QLabel(this);
    icon_->setPixmap(application_icon(64, devicePixelRatioF()));
    icon_->setAlignment(Qt::AlignCenter);
    column->addWidget(icon_);
    column->addSpacing(12);
    name_ = text_label("Veldrune", 20, QFont::DemiBold, this);
    column->addWidget(name_);
    column->addSpacing(2);
    version_ = text_label("Version " + QString::fromStdString(version), 13, QFont::Normal, this);
    column->addWidget(version_);
    column->addSpacing(12);
    sentence_ = text_label(About::sentence, 14, QFont::Normal, this);
    sentence_->setWordWrap(true);
    column->addWidget(sentence_);
    column->addSpacing(16);

    links_ = text_label("", 13, QFont::Normal, this);
    links_->setTextFormat(Qt::RichText);
    links_->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    connect(links_, &QLabel::linkActivated, this,
            [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); });
    column->addWidget(links_);
    column->addSpacing(16);

    auto* footer = new QHBoxLayout;
    footer->setSpacing(6);
    footer->addStretch();
    maker_mark_ = new QLabel(this);
    footer->addWidget(maker_mark_);
    footer_ = text_label("Made by Halvek", 12, QFont::Normal, this);
    footer->addWidget(footer_);
    footer->addStretch();
    column->addLayout(footer);

    follow_appearance();
    adjustSize();
  }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Escape) return void(close());
    QWidget::keyPressEvent(event);
  }

  void changeEvent(QEvent* event) override {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) follow_appearance();
    // Clicking elsewhere closes it, as a panel would.
    if (event->type() == QEvent::ActivationChange && was_active_ && !isActiveWindow()) close();
    if (event->type() == QEvent::ActivationChange) was_active_ = isActiveWindow();
  }

 private:
  void follow_appearance() {
    if (following_) return;  // setting the labels' palettes comes back here
    following_ = true;
    const QPalette& p = palette();
    QPalette surface = p;  // the rest stays inherited, or as set from outside
    surface.setColor(QPalette::Window, house(p, kSurface));
    setPalette(surface);
    auto paint = [&p](QLabel* label, const unsigned(&colors)[2]) {
      QPalette text = label->palette();
      text.setColor(QPalette::WindowText, house(p, colors));
      label->setPalette(text);
    };
    paint(name_, kPrimary);
    for (QLabel* label : {version_, sentence_, footer_}) paint(label, kSecondary);
    QString accent = p.color(QPalette::Link).name();
    auto link = [&accent](const char* title, const char* url) {
      return QString("<a href=\"%1\" style=\"color:%2; text-decoration:none\">%3</a>")
          .arg(url, accent, title);
    };
    QString dot = QString::fromUtf8(" \u00B7 ");
    links_->setText(link("Help", About::helpUrl) + dot + link("Support", About::supportUrl) + dot +
                    link("Privacy", About::privacyUrl));
    maker_mark_->setPixmap(maker_mark(14, house(p, kSecondary), devicePixelRatioF()));
    following_ = false;
  }

  QLabel* icon_ = nullptr;
  QLabel* name_ = nullptr;
  QLabel* version_ = nullptr;
  QLabel* sentence_ = nullptr;
  QLabel* links_ = nullptr;
  QLabel* maker_mark_ = nullptr;
  QLabel* footer_ = nullptr;
  bool was_active_ = false;
  bool following_ = false;
};

}  // namespace

QWidget* About::make(const std::string& version) { return new AboutWindow(version); }

void About::show(const std::string& version) {
  if (!open_window) {
    open_window = make(version);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
      open_window->move(screen->availableGeometry().center() - open_window->rect().center());
    }
  }
  open_window->show();
  open_window->raise();
  open_window->activateWindow();
}

QWidget* About::window() { return open_window; }

}  // namespace veldrune::app
