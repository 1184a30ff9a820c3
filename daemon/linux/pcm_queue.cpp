#include "daemon/linux/pcm_queue.hpp"

#include <algorithm>

namespace veldrune {

std::uint64_t playback_limit(std::uint32_t sample_rate, std::uint16_t channels) {
  return std::uint64_t{sample_rate} * channels * 600 / 1000;
}

PcmQueue::PcmQueue(std::uint32_t sample_rate, std::uint16_t channels)
    : frame_bytes_(std::size_t{2} * std::max<std::uint16_t>(channels, 1)),
      limit_(playback_limit(sample_rate, channels)) {}

std::size_t PcmQueue::push(std::span<const std::uint8_t> chunk) {
  if (queued_ + chunk.size() > std::max<std::uint64_t>(limit_, chunk.size())) return 0;
  std::size_t whole = chunk.size() - chunk.size() % frame_bytes_;
  if (whole == 0) return 0;
  chunks_.emplace_back(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(whole));
  queued_ += whole;
  return whole;
}

std::size_t PcmQueue::pop(std::size_t max, std::vector<std::uint8_t>& out) {
  std::size_t want = std::min<std::uint64_t>(max, queued_);
  want -= want % frame_bytes_;
  out.clear();
  out.reserve(want);
  while (out.size() < want) {
    const std::vector<std::uint8_t>& front = chunks_.front();
    std::size_t take = std::min(want - out.size(), front.size() - front_offset_);
    auto from = front.begin() + static_cast<std::ptrdiff_t>(front_offset_);
    out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(take));
    front_offset_ += take;
    if (front_offset_ == front.size()) {
      chunks_.pop_front();
      front_offset_ = 0;
    }
  }
  queued_ -= want;
  return want;
}

void PcmQueue::clear() {
  chunks_.clear();
  front_offset_ = 0;
  queued_ = 0;
}

}  // namespace veldrune
