// The one editable shortcut field of the application: a title, a text field, "Save", an
// optional "Remove" and a line for the problem with what was typed. What the person types is
// checked and written in one form before the host's save action sees it; a shortcut the engine
// could not bind is refused here, so nothing is saved that would never fire.
#pragma once

#include <QString>
#include <expected>
#include <functional>
#include <optional>

#include "app/panes/form.hpp"

class QLineEdit;
class QPushButton;

namespace veldrune::app {

class ShortcutRow final : public FormRow {
  Q_OBJECT
 public:
  struct Problem {
    QString message;
    bool operator==(const Problem&) const = default;
  };
  using Save = std::function<void(const QString&)>;

  // The longest shortcut the engine keeps, in UTF-16 units.
  static constexpr qsizetype kLongest = 64;

  // The shortcut in its written form ("Ctrl+Alt+1"), or why it cannot be one. A key alone,
  // without modifiers, is allowed only with `singleKeys`.
  static std::expected<QString, Problem> check(const QString& text, bool singleKeys);

  ShortcutRow(const QString& name, const QString& current, bool removable, bool singleKeys,
              Save save, QWidget* parent = nullptr);

  // The host's saved value; a different one replaces the field's text and clears the problem.
  void setCurrent(const QString& current);
  void setName(const QString& name);
  const QString& current() const { return current_; }
  QString text() const;
  const std::optional<QString>& error() const { return error_; }

  QLineEdit* field() const { return field_; }
  QPushButton* saveButton() const { return save_button_; }
  QPushButton* removeButton() const { return remove_button_; }

 private:
  void commit();
  void remove();
  void set_error(std::optional<QString> message);
  void update_buttons();

  QString current_;
  bool removable_;
  bool single_keys_;
  Save save_;
  std::optional<QString> error_;
  QLineEdit* field_;
  QPushButton* save_button_;
  QPushButton* remove_button_;
};

}  // namespace veldrune::app
