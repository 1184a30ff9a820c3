#include "core/audio/drift.hpp"

namespace veldrune {
namespace {

// Half a second of 5 ms packets to learn the level, then a smoothing of about as long: the
// capture hands over sound in bursts of a few packets, and the level seen by each packet
// swings by as much; the mean over half a second does not.
constexpr int kLearnPackets = 100;
constexpr double kSmoothing = 1.0 / 100;
// How far the smoothed level may stray before frames are dropped or repeated. Drift of
// 0.1% takes 4 s to get there; one frame per 5 ms packet corrects 0.4%.
constexpr double kBandSeconds = 0.004;

}  // namespace

void DriftCorrector::reset() {
  learnt_ = 0;
  reference_ = 0;
  smoothed_ = 0;
}

DriftCorrector::Step DriftCorrector::observe(double queued_seconds) {
  if (learnt_ < kLearnPackets) {
    ++learnt_;
    reference_ += (queued_seconds - reference_) / learnt_;
    smoothed_ = reference_;
    return Step::kKeep;
  }
  smoothed_ += (queued_seconds - smoothed_) * kSmoothing;
  if (smoothed_ > reference_ + kBandSeconds) return Step::kDropFrame;
  if (smoothed_ < reference_ - kBandSeconds) return Step::kRepeatFrame;
  return Step::kKeep;
}

}  // namespace veldrune
