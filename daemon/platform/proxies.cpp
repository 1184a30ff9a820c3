#include "daemon/platform/proxies.hpp"

namespace veldrune {

std::atomic<bool>& file_transfer_flag() {
  static std::atomic<bool> allowed{true};
  return allowed;
}

std::vector<MonitorInfo> DisplaysProxy::monitors() {
  auto displays = object();
  return displays ? displays->monitors() : std::vector<MonitorInfo>{};
}

std::optional<VcpValue> DisplaysProxy::get_vcp(const std::string& monitor, std::uint8_t code) {
  auto displays = object();
  return displays ? displays->get_vcp(monitor, code) : std::nullopt;
}

bool DisplaysProxy::set_vcp(const std::string& monitor, std::uint8_t code, std::uint16_t value) {
  auto displays = object();
  return displays && displays->set_vcp(monitor, code, value);
}

Result AudioProxy::start_sound_capture(SoundCallback callback) {
  auto audio = object();
  if (!audio) return std::unexpected(std::string("no audio on this computer"));
  return audio->start_sound_capture(std::move(callback));
}

void AudioProxy::stop_sound_capture() {
  if (auto audio = object()) audio->stop_sound_capture();
}

void AudioProxy::play_pcm(std::uint32_t sample_rate, std::uint16_t channels,
                          const std::vector<std::uint8_t>& samples) {
  if (auto audio = object()) audio->play_pcm(sample_rate, channels, samples);
}

void AudioProxy::stop_playback() {
  if (auto audio = object()) audio->stop_playback();
}

std::optional<std::string> ClipboardProxy::get_text() {
  auto clipboard = object();
  return clipboard ? clipboard->get_text() : std::nullopt;
}

bool ClipboardProxy::set_text(const std::string& text) {
  auto clipboard = object();
  return clipboard && clipboard->set_text(text);
}

bool ClipboardProxy::set_shared_text(std::shared_ptr<const std::string> text) {
  auto clipboard = object();
  return clipboard && clipboard->set_shared_text(std::move(text));
}

std::optional<std::vector<std::string>> ClipboardProxy::get_files() {
  if (!file_transfer_flag().load()) return std::nullopt;
  auto clipboard = object();
  return clipboard ? clipboard->get_files() : std::nullopt;
}

bool ClipboardProxy::offer_files(const FileOffer& offer, PasteCallback paste) {
  if (!file_transfer_flag().load()) return false;
  auto clipboard = object();
  return clipboard && clipboard->offer_files(offer, std::move(paste));
}

std::optional<std::string> ClipboardProxy::get_html() {
  auto clipboard = object();
  return clipboard ? clipboard->get_html() : std::nullopt;
}

bool ClipboardProxy::set_rich_text(const std::string& text, const std::string& html) {
  auto clipboard = object();
  return clipboard && clipboard->set_rich_text(text, html);
}

std::optional<std::string> ClipboardProxy::get_image() {
  auto clipboard = object();
  return clipboard ? clipboard->get_image() : std::nullopt;
}

bool ClipboardProxy::set_image(const std::string& png) {
  auto clipboard = object();
  return clipboard && clipboard->set_image(png);
}

std::optional<std::int64_t> ClipboardProxy::change_count() {
  auto clipboard = object();
  return clipboard ? clipboard->change_count() : std::nullopt;
}

bool ClipboardProxy::set_watched(bool watched) {
  auto clipboard = object();
  return clipboard && clipboard->set_watched(watched);
}

}  // namespace veldrune
