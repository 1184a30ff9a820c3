#include "daemon/fake_platform.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/files.hpp"
#include "core/layout/layout_geometry.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/text_parts.hpp"
#include "core/threads.hpp"
#include "core/utf8.hpp"
#include "daemon/fake_audio.hpp"
#include "daemon/linux/file_events.hpp"

namespace veldrune {
namespace {

constexpr std::string_view kDefaultScreens = "FAKE1:0,0,1920,1080,527,296,100";
constexpr std::string_view kFakeMonitorId = "FAKE1";
constexpr std::uint8_t kBrightnessCode = 0x10;
constexpr std::uint8_t kInputSourceCode = 0x60;
constexpr auto kReplayPoll = std::chrono::milliseconds(100);

void fake_log(std::string_view message) { write_log(fmt::format("[FakePlatform] {}", message)); }

std::optional<FakeScreen> parse_screen_entry(std::string_view entry) {
  std::size_t colon = entry.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::vector<std::int32_t> numbers;
  for (auto item : split_at(entry.substr(colon + 1), ',')) {
    if (auto n = parse_decimal<std::int32_t>(trim_view(item))) numbers.push_back(*n);
  }
  if (numbers.size() < 4) return std::nullopt;
  auto not_negative = [](std::int32_t n) { return static_cast<std::uint32_t>(std::max(n, 0)); };
  FakeScreen screen{.name = std::string(trim_view(entry.substr(0, colon))),
                    .x = numbers[0],
                    .y = numbers[1],
                    .width = numbers[2],
                    .height = numbers[3]};
  if (numbers.size() >= 6) {
    screen.width_mm = not_negative(numbers[4]);
    screen.height_mm = not_negative(numbers[5]);
  }
  if (numbers.size() >= 7) screen.scale_percent = not_negative(numbers[6]);
  return screen;
}

std::vector<FakeScreen> parse_screen_list(std::string_view text) {
  std::vector<FakeScreen> screens;
  for (auto entry : split_at(text, ';')) {
    if (auto screen = parse_screen_entry(trim_view(entry))) screens.push_back(*screen);
  }
  return screens;
}

std::uint16_t initial_input_source() {
  auto text = env_var("VELDRUNE_TEST_INPUT");
  auto input = text ? parse_decimal<std::uint8_t>(*text) : std::nullopt;
  return input.value_or(15);
}

bool is_fake_monitor(const std::string& monitor) {
  return monitor.empty() || monitor == kFakeMonitorId;
}

// A word of a script line as a number of the field's type; 0 when missing or malformed.
template <class T>
T number_at(const std::vector<std::string_view>& words, std::size_t index) {
  if (index >= words.size()) return 0;
  return parse_decimal<T>(words[index]).value_or(0);
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) next_utf8(text, pos);
  return count;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace

bool FakeScreen::contains(std::int64_t px, std::int64_t py) const {
  return px >= x && px < std::int64_t{x} + width && py >= y && py < std::int64_t{y} + height;
}

std::vector<FakeScreen> parse_fake_screens(std::optional<std::string_view> text) {
  std::vector<FakeScreen> screens;
  if (text) screens = parse_screen_list(*text);
  if (screens.empty()) screens = parse_screen_list(kDefaultScreens);
  return screens;
}

FakePlatform::FakePlatform()
    : screens_(parse_fake_screens(env_var("VELDRUNE_TEST_SCREENS"))),
      monitor_identity_(env_var("VELDRUNE_TEST_MONITOR").value_or("")),
      vcp_({{kInputSourceCode, {initial_input_source(), 255}}, {kBrightnessCode, {50, 100}}},
           env_var("VELDRUNE_TEST_SHARED_MONITORS").value_or(""), monitor_identity_),
      real_ddc_waits_(env_var("VELDRUNE_TEST_DDC_WAITS") == "real") {
  const FakeScreen& first = screens_.front();
  pointer_x_ = static_cast<std::int32_t>(std::int64_t{first.x} + first.width / 2);
  pointer_y_ = static_cast<std::int32_t>(std::int64_t{first.y} + first.height / 2);
}

FakePlatform::~FakePlatform() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(capture_mutex_);
    running_ = false;
    ++generation_;
    if (replay_thread_.joinable()) threads.push_back(std::move(replay_thread_));
    for (auto& t : retired_threads_) threads.push_back(std::move(t));
  }
  capture_changed_.notify_all();
  {
    std::lock_guard lock(paste_mutex_);
    for (auto& run : paste_runs_) threads.push_back(std::move(run.thread));
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // the last owner let go from inside a callback; the thread ends by itself
    } else if (t.joinable()) {
      t.join();
    }
  }
}

// ---- Displays ----

std::vector<MonitorInfo> FakePlatform::monitors() {
  std::vector<MonitorInfo> out;
  for (std::size_t i = 0; i < screens_.size(); ++i) {
    const FakeScreen& s = screens_[i];
    bool first = i == 0;
    out.push_back({.id = s.name,
                   .name = first ? "Fake Monitor" : fmt::format("Fake Screen {}", i + 1),
                   .identity = first ? monitor_identity_ : std::string(),
                   .model_key = "model:FAKEMONITOR",
                   .x = s.x,
                   .y = s.y,
                   .width = s.width,
                   .height = s.height,
                   .width_mm = s.width_mm,
                   .height_mm = s.height_mm,
                   .scale_percent = s.scale_percent,
                   .ddc = first});
  }
  return out;
}

std::optional<VcpValue> FakePlatform::get_vcp(const std::string& monitor, std::uint8_t code) {
  if (!is_fake_monitor(monitor)) return std::nullopt;
  if (real_ddc_waits_) std::this_thread::sleep_for(std::chrono::milliseconds(40));
  return vcp_.get(code);
}

bool FakePlatform::set_vcp(const std::string& monitor, std::uint8_t code, std::uint16_t value) {
  if (!is_fake_monitor(monitor)) return false;
  if (code == kBrightnessCode && env_var("VELDRUNE_TEST_DDC_READONLY") == "1") return false;
  if (real_ddc_waits_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!vcp_.set(code, value)) return false;
  fake_log(fmt::format("set_vcp {} 0x{:02X} = {}", kFakeMonitorId, code, value));
  return true;
}

std::vector<std::uint8_t> FakePlatform::monitor_inputs(const std::string&) {
  std::vector<std::uint8_t> inputs;
  auto text = env_var("VELDRUNE_TEST_INPUTS");
  if (!text) return inputs;
  for (auto item : split_at(*text, ',')) {
    if (auto input = parse_decimal<std::uint8_t>(trim_view(item))) inputs.push_back(*input);
  }
  return inputs;
}

// ---- Pointer and its hiding ----

std::pair<std::int32_t, std::int32_t> FakePlatform::pointer() {
  std::lock_guard lock(pointer_mutex_);
  return {pointer_x_, pointer_y_};
}

void FakePlatform::set_pointer(std::int32_t x, std::int32_t y) {
  std::lock_guard lock(pointer_mutex_);
  pointer_x_ = x;
  pointer_y_ = y;
}

void FakePlatform::move_pointer(std::int32_t dx, std::int32_t dy) {
  std::lock_guard lock(pointer_mutex_);
  // In 64 bits: a far move from near the edge of the 32-bit range must not wrap around.
  std::int64_t tx = std::int64_t{pointer_x_} + dx;
  std::int64_t ty = std::int64_t{pointer_y_} + dy;
  for (const auto& s : screens_) {
    if (s.contains(tx, ty)) {
      pointer_x_ = static_cast<std::int32_t>(tx);
      pointer_y_ = static_cast<std::int32_t>(ty);
      return;
    }
  }
  for (const auto& s : screens_) {
    if (s.contains(pointer_x_, pointer_y_)) {
      pointer_x_ = static_cast<std::int32_t>(
          std::clamp<std::int64_t>(tx, s.x, std::int64_t{s.x} + s.width - 1));
      pointer_y_ = static_cast<std::int32_t>(
          std::clamp<std::int64_t>(ty, s.y, std::int64_t{s.y} + s.height - 1));
      return;
    }
  }
}

void FakePlatform::log_hide(PointerHide::Result result) {
  if (result == PointerHide::kHide) fake_log("pointer hidden");
  if (result == PointerHide::kShow) fake_log("pointer shown");
}

void FakePlatform::apply_hide(PointerHide::Result (PointerHide::*operation)(bool), bool on) {
  std::lock_guard lock(hide_mutex_);
  log_hide((hide_.*operation)(on));
}

void FakePlatform::apply_hide(PointerHide::Result (PointerHide::*operation)()) {
  std::lock_guard lock(hide_mutex_);
  log_hide((hide_.*operation)());
}

// ---- InputCapture ----

CaptureCallback FakePlatform::current_callback() {
  std::lock_guard lock(callback_mutex_);
  return callback_;
}

Result FakePlatform::start_capture(CaptureCallback callback) {
  {
    std::lock_guard lock(callback_mutex_);
    callback_ = std::move(callback);
  }
  std::thread finished;
  {
    std::lock_guard lock(capture_mutex_);
    if (running_) return {};
    running_ = true;
    std::uint64_t generation = ++generation_;
    fake_log("capture started");
    apply_hide(&PointerHide::reset);
    if (auto path = env_var("VELDRUNE_TEST_CAPTURE_FILE")) {
      finished = std::move(replay_thread_);
      replay_thread_ = std::thread(&FakePlatform::replay, this, generation, fs::path(*path));
    }
    // A start from inside a callback runs on the old replay thread, which cannot wait for
    // itself; it ends on its own once it sees its generation is over.
    if (finished.joinable() && finished.get_id() == std::this_thread::get_id()) {
      retired_threads_.push_back(std::move(finished));
    }
  }
  // The old thread was told to end by the stop that came before; this wait is short.
  if (finished.joinable()) finished.join();
  return {};
}

void FakePlatform::stop_capture() {
  {
    std::lock_guard lock(capture_mutex_);
    running_ = false;
    ++generation_;
  }
  capture_changed_.notify_all();
  {
    std::lock_guard lock(callback_mutex_);
    callback_.reset();
  }
  apply_hide(&PointerHide::reset);
  fake_log("capture stopped");
}

void FakePlatform::set_suppress(bool on) {
  std::lock_guard lock(hide_mutex_);
  bool was = suppressed_.exchange(on);
  fake_log(fmt::format("suppress {}", on));
  if (was != on) log_hide(hide_.set_suppressed(on));
}

void FakePlatform::set_hotkeys(const std::vector<std::string>& shortcuts) {
  fake_log(fmt::format("hotkeys [{}]", join(shortcuts, ", ")));
}

void FakePlatform::set_crossing_edges(bool active, const std::vector<CrossingEdge>& edges) {
  std::vector<std::string> texts;
  for (const CrossingEdge& e : edges) {
    texts.push_back(fmt::format("{} {} {} {}..{}", e.screen_id, edge_name(e.edge), e.line, e.start,
                                e.end));
  }
  fake_log(fmt::format("crossing edges active={} [{}]", active, join(texts, ", ")));
}

void FakePlatform::set_hide_pointer(bool on) { apply_hide(&PointerHide::set_enabled, on); }

void FakePlatform::hide_pointer_until_moved(bool on) {
  apply_hide(&PointerHide::set_hide_until_moved, on);
}

bool FakePlatform::capture_current(std::uint64_t generation) const {
  return generation_.load() == generation;
}

void FakePlatform::replay(std::uint64_t generation, fs::path path) {
  set_thread_name("veldrune-replay");
  std::size_t handled = 0;
  while (true) {
    {
      std::unique_lock lock(capture_mutex_);
      capture_changed_.wait_for(lock, kReplayPoll, [&] { return !capture_current(generation); });
      if (!capture_current(generation)) return;
    }
    // A missing or unreadable script counts as empty and is tried again on the next round.
    std::string text = read_file(path).value_or(std::string());
    std::vector<std::string_view> lines = text_lines(text);
    for (std::size_t i = handled; i < lines.size(); ++i) {
      if (!capture_current(generation)) return;
      handle_line(lines[i]);
    }
    handled = std::max(handled, lines.size());
  }
}

void FakePlatform::emit_input(const CaptureCallback& callback, InputEvent event) {
  event.seq = seq_.fetch_add(1) + 1;
  event.time_ms = 0;
  // What is not kept from this computer reaches its own programs: keys and buttons say so,
  // as the injector's lines say what reached it from elsewhere.
  if (!suppressed_.load() && event.type != InputEvent::kMoveRelative) {
    fake_log(
        fmt::format("here type={} vk={} button={}", unsigned{event.type}, event.vk, event.button));
  }
  CaptureEvent captured;
  captured.kind = CaptureEvent::kInput;
  captured.input = event;
  (*callback)(captured);
}

void FakePlatform::handle_line(std::string_view line) {
  CaptureCallback callback = current_callback();
  if (!callback || !*callback) return;
  std::vector<std::string_view> words = split_words(line);
  std::string_view action = words.empty() ? std::string_view() : words[0];

  if (action == "key" || action == "keydown" || action == "keyup") {
    auto vk = number_at<std::uint16_t>(words, 1);
    if (action != "keyup") emit_input(callback, {.type = InputEvent::kKeyDown, .vk = vk});
    if (action != "keydown") emit_input(callback, {.type = InputEvent::kKeyUp, .vk = vk});
  } else if (action == "move") {
    auto dx = number_at<std::int32_t>(words, 1);
    auto dy = number_at<std::int32_t>(words, 2);
    if (!suppressed_) {
      move_pointer(dx, dy);
      apply_hide(&PointerHide::on_mouse_moved);
    }
    emit_input(callback, {.type = InputEvent::kMoveRelative, .dx = dx, .dy = dy});
  } else if (action == "button") {
    bool down = words.size() > 1 && words[1] == "down";
    emit_input(callback, {.type = down ? InputEvent::kButtonDown : InputEvent::kButtonUp,
                          .button = number_at<std::uint32_t>(words, 2)});
  } else if (action == "hotkey") {
    CaptureEvent shortcut;
    shortcut.kind = CaptureEvent::kShortcut;
    shortcut.index = number_at<std::uint64_t>(words, 1);
    (*callback)(shortcut);
  } else if (action == "pointer") {
    set_pointer(number_at<std::int32_t>(words, 1), number_at<std::int32_t>(words, 2));
  } else if (action == "edge") {
    if (words.size() >= 4) {
      set_pointer(number_at<std::int32_t>(words, 2), number_at<std::int32_t>(words, 3));
    }
    if (suppressed_) return;
    CaptureEvent edge;
    edge.kind = CaptureEvent::kEdgeHit;
    edge.side = number_at<std::uint8_t>(words, 1);
    std::tie(edge.x, edge.y) = pointer();
    for (const auto& s : screens_) {
      if (s.contains(edge.x, edge.y)) {
        edge.screen = s.name;
        break;
      }
    }
    (*callback)(edge);
  } else {
    fake_log(fmt::format("unknown capture line: {}", line));
  }
}

// ---- InputInjection ----

void FakePlatform::inject(const InputEvent& event) {
  if (event.type == InputEvent::kMoveRelative) move_pointer(event.dx, event.dy);
  fake_log(fmt::format("inject type={} vk={} dx={} dy={} button={}", unsigned{event.type}, event.vk,
                       event.dx, event.dy, event.button));
}

void FakePlatform::release_all() { fake_log("release_all"); }

std::optional<std::pair<std::int32_t, std::int32_t>> FakePlatform::pointer_position() {
  return pointer();
}

bool FakePlatform::place_pointer(std::int32_t x, std::int32_t y) {
  set_pointer(x, y);
  fake_log(fmt::format("pointer at {} {}", x, y));
  return true;
}

// ---- ClipboardAccess ----

namespace {

// The person's list of copied paths as text: VELDRUNE_TEST_CLIP_FILES, else the file named by
// VELDRUNE_TEST_CLIP_FILES_FROM.
std::optional<std::string> copied_file_list() {
  if (auto text = env_var("VELDRUNE_TEST_CLIP_FILES")) return text;
  auto list = env_var("VELDRUNE_TEST_CLIP_FILES_FROM");
  auto bytes = list ? read_file(*list) : std::unexpected(std::string());
  return bytes ? std::optional(std::move(*bytes)) : std::nullopt;
}

}  // namespace

void FakePlatform::pick_up_copy() {
  // Copied files: a new list replaces what was on the clipboard.
  auto list = copied_file_list();
  if (!files_seen_ || list != last_file_list_) {
    files_seen_ = true;
    last_file_list_ = list;
    ++changes_;
    files_hidden_for_.reset();
    if (list) {
      clipboard_text_.reset();
      clipboard_html_.reset();
    }
  }
  auto source = env_var("VELDRUNE_TEST_CLIP_TEXT");
  if (!source) return;
  auto bytes = read_file(*source);
  std::optional<std::string> copied = bytes ? std::optional(std::move(*bytes)) : std::nullopt;
  if (copied_seen_ && copied == last_copied_) return;
  copied_seen_ = true;
  last_copied_ = copied;
  ++changes_;
  clipboard_text_ = copied;
  clipboard_html_.reset();
  if (!copied) return;
  files_hidden_for_ = last_file_list_;
  if (auto html_source = env_var("VELDRUNE_TEST_CLIP_HTML")) {
    if (auto html = read_file(*html_source)) clipboard_html_ = std::move(*html);
  }
  fake_log(fmt::format("clipboard copied ({} chars{})", char_count(*copied),
                       clipboard_html_ ? " with formatting" : ""));
}

void FakePlatform::replace_content(std::optional<std::string> text) {
  ++changes_;
  clipboard_text_ = std::move(text);
  clipboard_html_.reset();
  files_hidden_for_ = last_file_list_;
}

namespace {

// What is put on the clipboard, for a test that watches from outside.
void write_clipboard_out(const char* name, std::string_view bytes) {
  if (auto folder = env_var("VELDRUNE_TEST_CLIP_OUT")) {
    (void)write_file_atomic(fs::path(*folder) / name, bytes);
  }
}

}  // namespace

std::optional<std::string> FakePlatform::get_text() {
  std::lock_guard lock(clipboard_mutex_);
  pick_up_copy();
  return clipboard_text_;
}

std::optional<std::string> FakePlatform::get_html() {
  std::lock_guard lock(clipboard_mutex_);
  pick_up_copy();
  return clipboard_html_;
}

bool FakePlatform::set_text(const std::string& text) {
  fake_log(fmt::format("clipboard set ({} chars)", char_count(text)));
  std::lock_guard lock(clipboard_mutex_);
  replace_content(text);
  if (auto folder = env_var("VELDRUNE_TEST_CLIP_OUT")) {
    std::error_code ec;
    fs::remove(fs::path(*folder) / "html", ec);
  }
  write_clipboard_out("text", text);
  return true;
}

bool FakePlatform::set_rich_text(const std::string& text, const std::string& html) {
  fake_log(fmt::format("clipboard set ({} chars)", char_count(text)));
  std::lock_guard lock(clipboard_mutex_);
  replace_content(text);
  write_clipboard_out("html", html);
  write_clipboard_out("text", text);
  return true;
}

std::optional<std::vector<std::string>> FakePlatform::get_files() {
  std::lock_guard lock(clipboard_mutex_);
  pick_up_copy();
  if (!last_file_list_ || files_hidden_for_ == last_file_list_) return std::nullopt;
  std::vector<std::string> paths;
  for (auto line : text_lines(*last_file_list_)) {
    if (!is_blank(line)) paths.emplace_back(line);
  }
  if (paths.empty()) return std::nullopt;
  return paths;
}

bool FakePlatform::offer_files(const FileOffer& offer, PasteCallback paste) {
  fake_log(fmt::format("clipboard files offered: {} ({} files, {} bytes)",
                       items_summary(offer.items), offer.file_count, offer.total_bytes));
  {
    std::lock_guard lock(clipboard_mutex_);
    replace_content(std::nullopt);
  }
  auto autopaste = env_var("VELDRUNE_TEST_AUTOPASTE");
  auto times = autopaste ? parse_decimal<std::uint32_t>(*autopaste) : std::nullopt;
  if (!times || *times == 0 || !paste) return true;

  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([paste = std::move(paste), done, times = *times] {
    set_thread_name("veldrune-autopaste");
    for (std::uint32_t i = 0; i < times; ++i) {
      auto pasted = paste();
      if (pasted) {
        fake_log(fmt::format("pasted: {}", join(*pasted, " | ")));
      } else {
        fake_log(fmt::format("paste failed: {}", pasted.error()));
      }
    }
    *done = true;
  });
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(paste_mutex_);
    // Runs that have ended are joined here, so the list stays as short as the runs in flight.
    auto ended = std::partition(paste_runs_.begin(), paste_runs_.end(),
                                [](const PasteRun& run) { return !*run.done; });
    for (auto it = ended; it != paste_runs_.end(); ++it) finished.push_back(std::move(it->thread));
    paste_runs_.erase(ended, paste_runs_.end());
    paste_runs_.push_back({std::move(thread), std::move(done)});
  }
  for (auto& t : finished) t.join();
  return true;
}

std::optional<std::string> FakePlatform::get_image() {
  auto path = env_var("VELDRUNE_TEST_CLIP_IMAGE");
  if (!path) return std::nullopt;
  auto bytes = read_file(*path);
  if (!bytes || bytes->empty()) return std::nullopt;
  return *bytes;
}

std::optional<std::int64_t> FakePlatform::change_count() {
  std::optional<Sha256Digest> image;
  if (auto bytes = get_image()) image = sha256(*bytes);
  std::lock_guard lock(clipboard_mutex_);
  pick_up_copy();
  if (image != image_counted_) {
    image_counted_ = image;
    ++changes_;
  }
  return changes_;
}

bool FakePlatform::set_image(const std::string& png) {
  std::uint64_t sum = 0;
  for (unsigned char byte : png) sum += byte;
  fake_log(fmt::format("clipboard image set ({} bytes, sum {})", png.size(), sum));
  std::lock_guard lock(clipboard_mutex_);
  replace_content(std::nullopt);
  write_clipboard_out("image.png", png);
  return true;
}

// ---- StartAtLogin ----

bool FakePlatform::is_enabled() { return start_at_login_; }

Result FakePlatform::set_enabled(bool on) {
  fake_log(fmt::format("start at login {}", on));
  start_at_login_ = on;
  return {};
}

Platform make_fake_platform() {
  auto fake = std::make_shared<FakePlatform>();
  return {.displays = fake,
          .capture = fake,
          .injection = fake,
          .clipboard = fake,
          .audio = make_fake_audio(),
          .start_at_login = fake,
          // Folders are real folders on the test platform too.
          .folder_events = std::make_shared<InotifyFolderEvents>()};
}

}  // namespace veldrune
