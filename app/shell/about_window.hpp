// The About window: the product, its version, one sentence, links to help, support and the
// privacy statement, and the maker. At most one exists; it closes on Esc and as soon as
// another window becomes active.
#pragma once

#include <QPointer>
#include <QWidget>
#include <string>

namespace veldrune::app {

class About {
 public:
  static constexpr const char* sentence =
      "Shares one keyboard and mouse across your computers and switches your screens to them.";
  static constexpr const char* helpUrl = "https://veldrune.halvek.com/help";
  static constexpr const char* supportUrl = "https://halvek.com/support?app=veldrune";
  static constexpr const char* privacyUrl = "https://veldrune.halvek.com/privacy";

  // Opens the About window with the version, or brings the open one to the front.
  static void show(const std::string& version);
  // The open About window, if any.
  static QWidget* window();
  // A new About window, not shown (snapshot mode renders it).
  static QWidget* make(const std::string& version);
};

}  // namespace veldrune::app
