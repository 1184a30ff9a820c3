#include "daemon/platform/proxies.hpp"

#include <gtest/gtest.h>

namespace veldrune {
namespace {

class StubDisplays : public Displays {
 public:
  std::vector<MonitorInfo> list;
  std::vector<MonitorInfo> monitors() override { return list; }
  std::optional<VcpValue> get_vcp(const std::string&, std::uint8_t) override {
    return VcpValue{30, 100};
  }
  bool set_vcp(const std::string&, std::uint8_t, std::uint16_t) override { return true; }
  std::vector<std::uint8_t> monitor_inputs(const std::string&) override { return {15, 17}; }
  std::uint8_t cable_connected(const std::string&) override { return 3; }
};

class StubAudio : public AudioDevice {
 public:
  int starts = 0, stops = 0, chunks = 0, playback_stops = 0;
  Result start_sound_capture(SoundCallback) override {
    ++starts;
    return {};
  }
  void stop_sound_capture() override { ++stops; }
  void play_pcm(std::uint32_t, std::uint16_t, const std::vector<std::uint8_t>&) override {
    ++chunks;
  }
  void stop_playback() override { ++playback_stops; }
};

class StubClipboard : public ClipboardAccess {
 public:
  int file_calls = 0;
  std::optional<std::string> text = "copied";
  std::optional<std::string> get_text() override { return text; }
  bool set_text(const std::string& t) override {
    text = t;
    return true;
  }
  std::optional<std::vector<std::string>> get_files() override {
    ++file_calls;
    return std::vector<std::string>{"/tmp/a.txt"};
  }
  bool offer_files(const FileOffer&, PasteCallback) override {
    ++file_calls;
    return true;
  }
  std::optional<std::string> get_html() override { return "<b>x</b>"; }
  std::optional<std::string> get_image() override { return "PNG"; }
  bool set_image(const std::string&) override { return true; }
  std::optional<std::int64_t> change_count() override { return 7; }
  std::optional<bool> watched;
  bool set_watched(bool on) override {
    watched = on;
    return true;
  }
};

// Restores the process-wide flag, which other tests expect on.
class FileTransferFlag {
 public:
  explicit FileTransferFlag(bool on) { file_transfer_flag() = on; }
  ~FileTransferFlag() { file_transfer_flag() = true; }
};

MonitorInfo monitor(const std::string& id, int width, int height) {
  MonitorInfo info;
  info.id = id;
  info.width = width;
  info.height = height;
  return info;
}

TEST(DisplaysProxy, AnswersDefaultsWithoutDisplaysAndSeesOneAddedLater) {
  auto slot = std::make_shared<PlatformSlot<Displays>>();
  DisplaysProxy proxy(slot);
  EXPECT_TRUE(proxy.monitors().empty());
  EXPECT_TRUE(proxy.screens().empty());
  EXPECT_EQ(proxy.get_vcp("", 0x10), std::nullopt);
  EXPECT_FALSE(proxy.set_vcp("", 0x10, 20));

  slot->set(std::make_shared<StubDisplays>());
  EXPECT_EQ(proxy.get_vcp("", 0x10), (VcpValue{30, 100}));
  EXPECT_TRUE(proxy.set_vcp("", 0x10, 20));
}

TEST(DisplaysProxy, ScreensFilterForwardedMonitorsButInputsAndCableKeepDefaults) {
  auto displays = std::make_shared<StubDisplays>();
  displays->list = {monitor("1", 1920, 1080), monitor("2", 0, 1080), monitor("3", 800, 0),
                    monitor("4", 1280, 720)};
  DisplaysProxy proxy(std::make_shared<PlatformSlot<Displays>>(displays));
  EXPECT_EQ(proxy.monitors().size(), 4u);
  auto screens = proxy.screens();
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[0].id, "1");
  EXPECT_EQ(screens[1].id, "4");
  EXPECT_TRUE(proxy.monitor_inputs("1").empty());
  EXPECT_EQ(proxy.cable_connected("1"), 0);
}

TEST(AudioProxy, WithoutDeviceFailsToCaptureAndIgnoresTheRest) {
  auto slot = std::make_shared<PlatformSlot<AudioDevice>>();
  AudioProxy proxy(slot);
  auto calls = std::make_shared<int>(0);
  auto callback = std::make_shared<SoundCallback::element_type>(
      [calls](std::uint32_t, std::uint16_t, const std::vector<std::uint8_t>&) { ++*calls; });
  auto started = proxy.start_sound_capture(callback);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "no audio on this computer");
  EXPECT_EQ(callback.use_count(), 1) << "the callback must be dropped, not kept";
  proxy.stop_sound_capture();
  proxy.play_pcm(48000, 2, {0, 0, 0, 0});
  proxy.stop_playback();

  AudioProxy null_slot(nullptr);
  EXPECT_FALSE(null_slot.start_sound_capture(callback));
}

TEST(AudioProxy, ForwardsEveryOperationToTheDevice) {
  auto audio = std::make_shared<StubAudio>();
  AudioProxy proxy(std::make_shared<PlatformSlot<AudioDevice>>(audio));
  EXPECT_TRUE(proxy.start_sound_capture(nullptr));
  proxy.stop_sound_capture();
  proxy.play_pcm(48000, 2, {1, 2, 3, 4});
  proxy.stop_playback();
  EXPECT_EQ(audio->starts, 1);
  EXPECT_EQ(audio->stops, 1);
  EXPECT_EQ(audio->chunks, 1);
  EXPECT_EQ(audio->playback_stops, 1);
}

TEST(ClipboardProxy, WithoutClipboardReadsAnswerNoneAndWritesFalse) {
  ClipboardProxy proxy(std::make_shared<PlatformSlot<ClipboardAccess>>());
  EXPECT_EQ(proxy.get_text(), std::nullopt);
  EXPECT_FALSE(proxy.set_text("x"));
  EXPECT_EQ(proxy.get_files(), std::nullopt);
  EXPECT_FALSE(proxy.offer_files(FileOffer{}, [] { return std::vector<std::string>{}; }));
  EXPECT_EQ(proxy.get_html(), std::nullopt);
  EXPECT_FALSE(proxy.set_rich_text("x", "<i>x</i>"));
  EXPECT_EQ(proxy.get_image(), std::nullopt);
  EXPECT_FALSE(proxy.set_image("PNG"));
  EXPECT_EQ(proxy.change_count(), std::nullopt);
  EXPECT_FALSE(proxy.set_watched(false));
}

TEST(ClipboardProxy, ForwardsToTheClipboard) {
  auto clipboard = std::make_shared<StubClipboard>();
  ClipboardProxy proxy(std::make_shared<PlatformSlot<ClipboardAccess>>(clipboard));
  EXPECT_TRUE(proxy.set_rich_text("plain", "<b>plain</b>"));  // the interface's own body
  EXPECT_EQ(proxy.get_text(), "plain");
  EXPECT_EQ(proxy.get_html(), "<b>x</b>");
  EXPECT_EQ(proxy.get_image(), "PNG");
  EXPECT_EQ(proxy.change_count(), 7);
  EXPECT_TRUE(proxy.set_watched(false));  // only the clipboard knows whether it can let go
  EXPECT_EQ(clipboard->watched, false);
  EXPECT_EQ(proxy.get_files(), std::vector<std::string>{"/tmp/a.txt"});
  EXPECT_TRUE(proxy.offer_files(FileOffer{}, nullptr));
  EXPECT_EQ(clipboard->file_calls, 2);
}

TEST(ClipboardProxy, FileTransferFlagOffBlocksFilesOnlyAndDropsThePasteCallback) {
  EXPECT_TRUE(file_transfer_flag().load()) << "the flag starts on";
  auto clipboard = std::make_shared<StubClipboard>();
  ClipboardProxy proxy(std::make_shared<PlatformSlot<ClipboardAccess>>(clipboard));
  FileTransferFlag off(false);

  EXPECT_EQ(proxy.get_files(), std::nullopt);
  auto fetched = std::make_shared<int>(0);
  bool offered = proxy.offer_files(FileOffer{.items = {{"a.txt"}}, .file_count = 1}, [fetched] {
    ++*fetched;
    return std::vector<std::string>{};
  });
  EXPECT_FALSE(offered);
  EXPECT_EQ(clipboard->file_calls, 0);
  EXPECT_EQ(*fetched, 0);
  EXPECT_EQ(fetched.use_count(), 1) << "the paste callback must not be kept";
  EXPECT_EQ(proxy.get_text(), "copied");

  file_transfer_flag() = true;
  EXPECT_TRUE(proxy.get_files());
}

}  // namespace
}  // namespace veldrune
