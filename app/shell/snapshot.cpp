#include "app/shell/snapshot.hpp"

#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <cstdio>
#include <fstream>

#include "app/panes/settings_window.hpp"
#include "app/panes/sign_in_sheet.hpp"
#include "app/shell/about_window.hpp"
#include "app/shell/appearance.hpp"
#include "app/shell/mark.hpp"
#include "app/shell/menu_content.hpp"
#include "app/wizard/wizard_window.hpp"

namespace veldrune::app {

namespace fs = std::filesystem;

namespace {

constexpr Appearance kAppearances[] = {Appearance::light, Appearance::dark};

const char* word(Appearance appearance) {
  return appearance == Appearance::light ? "light" : "dark";
}

std::optional<QString> value_after(const QStringList& arguments, const char* option) {
  qsizetype at = arguments.indexOf(option);
  if (at < 0 || at + 1 >= arguments.size()) return std::nullopt;
  return arguments[at + 1];
}

// Lets posted layout and paint work happen before a picture is taken.
void settle() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

bool write_png(const QImage& image, const std::string& name, const fs::path& folder) {
  if (image.isNull()) return false;
  if (!image.save(QString::fromStdString((folder / name).string()), "PNG")) return false;
  std::printf("wrote %s\n", name.c_str());
  std::fflush(stdout);
  return true;
}

// Pictures of one run; remembers whether any failed.
struct Run {
  const Snapshot::Options& options;
  bool failed = false;

  void capture(QWidget* window, const std::string& name) {
    settle();
    failed |= !Snapshot::capture(window, name, options.folder);
  }
  void image(const QImage& picture, const std::string& name) {
    failed |= !write_png(picture, name, options.folder);
  }
};

struct TabPicture {
  SettingsTab tab;
  std::string stem;
  bool othersExpanded;
};

std::vector<TabPicture> tab_pictures(const Snapshot::Options& options, const AgentState& state) {
  std::vector<TabPicture> list;
  for (SettingsTab tab : kSettingsTabs) {
    if (!listed(tab, state)) continue;
    list.push_back({tab, file(tab), false});
  }
  bool others = std::any_of(state.computers.begin(), state.computers.end(),
                            [](const AgentState::Computer& c) { return !c.same_monitor; });
  if (others) list.insert(list.begin() + 1, {SettingsTab::computers, "computers-expanded", true});
  if (options.pages) {
    std::erase_if(list, [&](const TabPicture& p) { return !options.pages->contains(p.stem); });
  }
  return list;
}

void screens_page(Run& run, Model& model, SettingsWindow& settings) {
  const AgentState& state = model.state();
  if (!state.screen_layout) return;
  const std::vector<DeskScreen>& screens = state.screen_layout->desk.screens;
  auto selected =
      std::find_if(screens.begin(), screens.end(), [](const DeskScreen& s) { return s.this_; });
  if (selected == screens.end()) return;

  Model::Positions positions = model.deskPositions();
  if (positions.empty()) {
    double x = 0;
    for (const DeskScreen& screen : screens) {
      positions[screen.key] = {x, 0};
      x += screen.size().width;
    }
  }
  if (auto at = positions.find(selected->key); at != positions.end()) at->second.y += 40.0;
  model.setDeskEdit(positions);
  model.setDeskSelection(selected->key);
  for (Appearance appearance : kAppearances) {
    set_appearance(settings.window(), appearance);
    settings.select(SettingsTab::screens);
    run.capture(settings.window(), std::string("screens-editing-") + word(appearance) + ".png");
  }
  model.setDeskEdit(std::nullopt);
  model.setDeskAdvanced(true);
  for (std::size_t n = 1; n <= screens.size(); ++n) {
    model.setDeskSelection(screens[n - 1].key);
    for (Appearance appearance : kAppearances) {
      set_appearance(settings.window(), appearance);
      settings.select(SettingsTab::screens);
      run.capture(settings.window(),
                  "screens-advanced-" + std::to_string(n) + "-" + word(appearance) + ".png");
    }
  }
  model.setDeskAdvanced(false);
  model.setDeskSelection(std::nullopt);
}

void sheets(Run& run, Model& model) {
  const std::optional<AccountStatus>& account = model.state().account;
  std::vector<std::pair<bool, std::string>> list = {{false, "sheet-signin"}};
  if (!account || (account->busy.empty() && account->code_sent_to.empty())) {
    list.push_back({true, "sheet-signin-email"});
  }
  for (const auto& [emailStep, stem] : list) {
    SignInSheet sheet(model, emailStep);
    sheet.move(-10000, -10000);
    sheet.show();
    for (Appearance appearance : kAppearances) {
      set_appearance(&sheet, appearance);
      run.capture(&sheet, run.options.prefix + stem + "-" + word(appearance) + ".png");
    }
    sheet.hide();
  }
}

void wizard(Run& run, Model& model) {
  WizardWindow owner(model);
  QWidget* window = owner.make();
  window->move(-10000, -10000);
  window->show();
  for (Appearance appearance : kAppearances) {
    set_appearance(window, appearance);
    for (const char* stage : {"network-first", "join"}) {
      owner.wizard().reset(stage, model.state(), true);
      for (std::size_t n = 1; n <= owner.wizard().steps.size(); ++n) {
        owner.wizard().index = static_cast<int>(n - 1);
        owner.refresh();
        run.capture(window, std::string("wizard-") + stage + "-" + std::to_string(n) + "-" +
                                raw_value(owner.wizard().step()) + "-" + word(appearance) + ".png");
      }
    }
  }
  owner.wizard().finished = true;
  window->hide();
}

// The About window and the tray's menu, which exist beside the settings window and the wizard.
void small_windows(Run& run, Model& model) {
  for (Appearance appearance : kAppearances) {
    std::unique_ptr<QWidget> about(About::make(Model::version()));
    about->setAttribute(Qt::WA_DeleteOnClose, false);
    about->move(-10000, -10000);
    about->show();
    set_appearance(about.get(), appearance);
    run.capture(about.get(), std::string("about-") + word(appearance) + ".png");

    MenuContent menu(model, {[] {}, [] {}, [] {}});
    set_appearance(menu.menu(), appearance);
    menu.menu()->move(-10000, -10000);
    menu.menu()->show();
    run.capture(menu.menu(), std::string("menu-") + word(appearance) + ".png");
    menu.menu()->hide();
  }
}

// The mark for a count of 3, as a light panel shows it and as a dark one does.
void marks(Run& run) {
  for (int scale : {1, 2}) {
    std::string at = "@" + std::to_string(scale) + "x.png";
    run.image(VeldruneMark::image(3, Appearance::light, scale), "menubar-icon" + at);
    run.image(VeldruneMark::image(3, Appearance::dark, scale), "menubar-icon-dark" + at);
  }
}

}  // namespace

std::optional<Snapshot::Options> Snapshot::options(const QStringList& arguments) {
  auto folder = value_after(arguments, "--snapshot");
  if (!folder) return std::nullopt;
  Options options;
  options.folder = fs::absolute(folder->toStdString());
  if (auto prefix = value_after(arguments, "--prefix"))
    options.prefix = prefix->toStdString() + "-";
  if (auto pages = value_after(arguments, "--pages")) {
    options.pages.emplace();
    for (const QString& page : pages->split(',', Qt::SkipEmptyParts)) {
      options.pages->insert(page.toStdString());
    }
  }
  options.sheets = arguments.contains("--sheets");
  return options;
}

bool Snapshot::capture(QWidget* window, const std::string& name, const fs::path& folder) {
  if (window == nullptr) return false;
  QPixmap picture = window->grab();
  return write_png(picture.toImage(), name, folder);
}

int Snapshot::run(const Options& options, Model& model) {
  Run run{options};
  model.start(/*runAgent=*/false);
  std::error_code ec;
  fs::create_directories(options.folder, ec);
  if (ec || !fs::is_directory(options.folder, ec)) {
    std::fprintf(stderr, "Veldrune: couldn't make the folder %s.\n", options.folder.c_str());
    return 1;
  }

  SettingsWindow settings(model);
  QWidget* window = settings.make();
  window->move(-10000, -10000);
  window->show();
  std::vector<TabPicture> tabs = tab_pictures(options, model.state());
  for (Appearance appearance : kAppearances) {
    set_appearance(window, appearance);
    for (const TabPicture& picture : tabs) {
      model.setOthersExpanded(picture.othersExpanded);
      settings.select(picture.tab);
      run.capture(window, options.prefix + picture.stem + "-" + word(appearance) + ".png");
    }
  }
  model.setOthersExpanded(false);
  if (!options.pages) screens_page(run, model, settings);
  window->hide();

  if (options.sheets) sheets(run, model);
  if (!options.pages) {
    wizard(run, model);
    small_windows(run, model);
    marks(run);
  }
  return run.failed ? 1 : 0;
}

}  // namespace veldrune::app
