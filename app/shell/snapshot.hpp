// Snapshot mode: renders the application's windows to PNG files, light and dark, and ends.
// `Veldrune --snapshot DIR [--sample DOC] [--prefix TEXT] [--pages a,b] [--sheets]`. It starts
// no engine and sends no command. A line "wrote NAME" is printed for each file written; the
// exit status is 1 when any picture (or the folder) could not be written.
#pragma once

#include <QStringList>
#include <QWidget>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "app/model/model.hpp"

namespace veldrune::app {

class Snapshot {
 public:
  struct Options {
    std::filesystem::path folder;
    std::string prefix;                          // with its "-", or empty
    std::optional<std::set<std::string>> pages;  // only these tab pictures, and nothing else
    bool sheets = false;
  };

  // Snapshot mode's options when the arguments hold "--snapshot" followed by a folder.
  static std::optional<Options> options(const QStringList& arguments);
  // Renders every picture; returns the exit status.
  static int run(const Options& options, Model& model);
  // Writes the window's picture as `name` in the folder; prints "wrote NAME" when written.
  static bool capture(QWidget* window, const std::string& name,
                      const std::filesystem::path& folder);
};

}  // namespace veldrune::app
