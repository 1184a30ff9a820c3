#include "app/panes/shortcut_row.hpp"

#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <algorithm>
#include <array>
#include <utility>

#include "daemon/platform/shortcut.hpp"

namespace veldrune::app {

namespace {

struct Written {
  const char* lower;
  const char* written;
};

constexpr std::array<Written, 4> kModifiers = {{
    {"ctrl", "Ctrl"},
    {"alt", "Alt"},
    {"shift", "Shift"},
    {"win", "Win"},
}};

// Keys that make a shortcut on their own; function keys are the other kind.
constexpr std::array<Written, 9> kAloneKeys = {{
    {"scrolllock", "ScrollLock"},
    {"pause", "Pause"},
    {"insert", "Insert"},
    {"home", "Home"},
    {"end", "End"},
    {"pageup", "PageUp"},
    {"pagedown", "PageDown"},
    {"numlock", "NumLock"},
    {"capslock", "CapsLock"},
}};

template <std::size_t N>
std::optional<QString> written_form(const std::array<Written, N>& table, const QString& part) {
  const QString lower = part.toLower();
  for (const Written& entry : table) {
    if (lower == QLatin1String(entry.lower)) return QString::fromLatin1(entry.written);
  }
  return std::nullopt;
}

// "f" followed by a decimal number from 1 to 24, leading zeros allowed.
bool is_function_key(const QString& part) {
  const QString lower = part.toLower();
  if (lower.size() < 2 || lower[0] != u'f') return false;
  int value = 0;
  for (qsizetype i = 1; i < lower.size(); ++i) {
    if (lower[i] < u'0' || lower[i] > u'9') return false;
    value = std::min(value * 10 + (lower[i].unicode() - u'0'), 1000);
  }
  return value >= 1 && value <= 24;
}

bool engine_binds(const QString& shortcut) {
  return parse_shortcut(shortcut.toStdString()).kind != ParsedShortcut::kInvalid;
}

// Spaces and tabs, not line breaks.
QString trim_blanks(const QString& text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  auto blank = [&](qsizetype at) { return text[at] == u' ' || text[at] == u'\t'; };
  while (begin < end && blank(begin)) ++begin;
  while (end > begin && blank(end - 1)) --end;
  return text.mid(begin, end - begin);
}

}  // namespace

std::expected<QString, ShortcutRow::Problem> ShortcutRow::check(const QString& text,
                                                                bool singleKeys) {
  auto fail = [](QString message) { return std::unexpected(Problem{std::move(message)}); };
  if (text.isEmpty()) return fail(tr("Type a shortcut, like Ctrl+Alt+1."));
  if (text.size() > kLongest) return fail(tr("That's too long for a shortcut."));

  QStringList parts = text.split(u'+', Qt::KeepEmptyParts);
  for (QString& part : parts) part = part.trimmed();
  for (const QString& part : parts) {
    if (part.isEmpty()) return fail(tr("Join the keys with +, like Ctrl+Alt+1."));
  }
  const QString key = parts.back();
  if (written_form(kModifiers, key)) {
    return fail(tr("End with a key after the modifiers, like Ctrl+Alt+1."));
  }

  if (parts.size() >= 2) {
    QStringList out;
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
      auto modifier = written_form(kModifiers, parts[i]);
      if (!modifier) return fail(tr("%1 isn't Ctrl, Alt, Shift or Win.").arg(parts[i]));
      out.push_back(*modifier);
    }
    out.push_back(key.size() == 1 ? key.toUpper() : key);
    QString shortcut = out.join(u'+');
    if (!engine_binds(shortcut)) {
      return fail(tr("Veldrune doesn't know the key %1. Use a letter, a digit, F1 to F12 or a "
                     "key like Home, Space or Mouse4.")
                      .arg(key));
    }
    return shortcut;
  }

  if (!singleKeys) return fail(tr("Add Ctrl, Alt, Shift or Win, like Ctrl+Alt+1."));
  std::optional<QString> alone;
  if (is_function_key(key)) {
    alone = key.toUpper();
  } else {
    alone = written_form(kAloneKeys, key);
  }
  // The engine binds function keys up to F12 written without leading zeros, and neither
  // NumLock nor CapsLock.
  if (!alone || !engine_binds(*alone)) {
    return fail(
        tr("On its own, use a key like ScrollLock, Pause or F12; otherwise add Ctrl, "
           "Alt, Shift or Win."));
  }
  return *alone;
}

ShortcutRow::ShortcutRow(const QString& name, const QString& current, bool removable,
                         bool singleKeys, Save save, QWidget* parent)
    : FormRow(name, parent),
      current_(current),
      removable_(removable),
      single_keys_(singleKeys),
      save_(std::move(save)),
      field_(new QLineEdit(current, this)),
      save_button_(new QPushButton(tr("Save"), this)),
      remove_button_(new QPushButton(tr("Remove"), this)) {
  field_->setPlaceholderText(tr("None"));
  field_->setFixedWidth(140);
  field_->setAccessibleName(name);
  for (QPushButton* button : {save_button_, remove_button_}) button->setAutoDefault(false);
  remove_button_->setToolTip(tr("Remove the shortcut"));
  trailing()->addWidget(field_, 0, Qt::AlignVCenter);
  trailing()->addWidget(save_button_, 0, Qt::AlignVCenter);
  trailing()->addWidget(remove_button_, 0, Qt::AlignVCenter);

  connect(field_, &QLineEdit::returnPressed, this, &ShortcutRow::commit);
  connect(field_, &QLineEdit::textChanged, this, &ShortcutRow::update_buttons);
  connect(save_button_, &QPushButton::clicked, this, &ShortcutRow::commit);
  connect(remove_button_, &QPushButton::clicked, this, &ShortcutRow::remove);
  update_buttons();
}

void ShortcutRow::setCurrent(const QString& current) {
  if (current == current_) return;
  current_ = current;
  field_->setText(current);
  set_error(std::nullopt);
  update_buttons();
}

void ShortcutRow::setName(const QString& name) {
  setTitle(name);
  if (field_->accessibleName() != name) field_->setAccessibleName(name);
}

QString ShortcutRow::text() const { return field_->text(); }

void ShortcutRow::commit() {
  const QString candidate = trim_blanks(field_->text());
  if (candidate == current_) {
    set_error(std::nullopt);
    return;
  }
  if (candidate.isEmpty() && removable_) {
    set_error(std::nullopt);
    save_(QString());
    return;
  }
  auto checked = check(candidate, single_keys_);
  if (!checked) {
    set_error(checked.error().message);
    return;
  }
  set_error(std::nullopt);
  field_->setText(*checked);
  save_(*checked);
}

void ShortcutRow::remove() {
  set_error(std::nullopt);
  field_->setText(QString());
  save_(QString());
}

void ShortcutRow::set_error(std::optional<QString> message) {
  error_ = std::move(message);
  std::vector<Line> lines;
  if (error_) lines.push_back({*error_, Tone::error});
  setLines(lines);
}

void ShortcutRow::update_buttons() {
  set_shown(save_button_, trim_blanks(field_->text()) != current_);
  set_shown(remove_button_, removable_ && !current_.isEmpty());
}

}  // namespace veldrune::app
