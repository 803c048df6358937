/*
 * Implements the clip window's clock arithmetic and the ring operations that go beyond the generic
 * template. The window starts at max(now − length, floor), and the floor only ever moves forward,
 * except when MarkFloorNow resets it. The video ring reports its oldest segment to the window, and
 * the audio ring trims to SoundKeepStart, so the kept sound always covers the kept video.
 */
#include "clip_window.h"

#include <algorithm>

namespace tallowmarch {

ClipTimeRange ClipWindow::Window() const {
  const std::int64_t now = NowHns();
  // Example: now 500,000,000 ticks (50 s) with a 30 s length gives a start of 200,000,000, unless
  // the floor lies later.
  return {std::max(now - SecondsToHns(seconds_.load()), floorTime_.load()), now};
}

std::int64_t ClipWindow::WindowStart() const {
  return std::max(NowHns() - SecondsToHns(seconds_.load()), floorTime_.load());
}

void ClipWindow::MarkFloorNow() {
  floorTime_.store(NowHns());
  // INT64_MAX makes SoundKeepStart fall back to WindowStart until a segment is pushed.
  oldestSegmentStart_.store(INT64_MAX);
}

void ClipWindow::RaiseFloor(std::int64_t time) {
  std::int64_t floor = floorTime_.load();
  // On failure, compare_exchange_weak reloads `floor`, so the loop ends once a later floor is
  // stored, by this call or another thread.
  while (time > floor && !floorTime_.compare_exchange_weak(floor, time)) {
  }
}

std::int64_t ClipWindow::SoundKeepStart() const {
  return std::min(WindowStart(), oldestSegmentStart_.load());
}

void SegmentRing::PushAndTrim(VideoSegment segment, ClipWindow& window) {
  MutexLock lock(mutex_);
  items_.push_back(std::move(segment));
  TrimLocked(window.WindowStart());
  // front() exists here: an item was just pushed, and the trim keeps at least one.
  window.SetOldestSegmentStart(items_.front().startTime);
}

std::deque<VideoSegment> SegmentRing::Newest() const {
  MutexLock lock(mutex_);
  if (items_.empty()) return {};
  return {items_.back()};
}

SegmentRing::Dropped SegmentRing::DropOldestBeyond(size_t budget, ClipWindow& window) {
  MutexLock lock(mutex_);
  size_t held = 0;
  for (const VideoSegment& segment : items_) held += segment.bytes ? segment.bytes->size() : 0;
  Dropped dropped;
  for (; items_.size() >= 2 && held > budget; ++dropped.segments) {
    held -= items_.front().bytes ? items_.front().bytes->size() : 0;
    items_.pop_front();
  }
  if (dropped.segments > 0) {
    // Later audio trims then start at the oldest kept segment, not before it.
    window.RaiseFloor(items_.front().startTime);
    window.SetOldestSegmentStart(items_.front().startTime);
    dropped.heldSeconds =
        static_cast<double>(items_.back().EndTime() - items_.front().startTime) / 1e7;
  }
  return dropped;
}

void AudioRing::PushAndTrim(AudioChunk chunk, const ClipWindow& window) {
  MutexLock lock(mutex_);
  items_.push_back(std::move(chunk));
  TrimLocked(window.SoundKeepStart());
}

std::deque<AudioChunk> AudioRing::SnapshotUpToNow(const ClipTimeRange& range) const {
  MutexLock lock(mutex_);
  std::deque<AudioChunk> out = SnapshotLocked(range);
  const Gathering& g = gathering_;
  // Rate 0 means no loop is gathering; blockAlign 0 would divide by zero.
  if (g.rate == 0 || g.blockAlign == 0) return out;
  const std::uint64_t frames = g.bytes.size() / g.blockAlign;
  if (frames <= g.skipFrames) return out;
  AudioChunk chunk;
  chunk.startTime = g.startTime;
  // Example: 96,000 bytes at blockAlign 4 are 24,000 frames; with no skip at 48,000 Hz that gives
  // 0.5 s.
  chunk.durationSeconds = static_cast<double>(frames - g.skipFrames) / g.rate;
  chunk.format = g.format;
  // This is the same positive-overlap test as SnapshotLocked.
  if (chunk.EndTime() <= range.start || chunk.startTime >= range.end) return out;
  // A copy, as the loop goes on appending to its buffer: at most 2 s of sound, which holds the
  // lock well under a millisecond.
  const auto from = g.bytes.begin() + static_cast<std::ptrdiff_t>(g.skipFrames * g.blockAlign);
  chunk.bytes = std::make_shared<std::vector<std::uint8_t>>(
      from, g.bytes.begin() + static_cast<std::ptrdiff_t>(frames * g.blockAlign));
  out.push_back(std::move(chunk));
  return out;
}

void AudioRing::Clear() {
  MutexLock lock(mutex_);
  items_.clear();
  gathering_ = Gathering{};
  mixFormat_.clear();
  reconnects.store(0);
}

void AudioRing::SetMixFormat(std::vector<std::uint8_t> format) {
  MutexLock lock(mutex_);
  mixFormat_ = std::move(format);
}

std::vector<std::uint8_t> AudioRing::MixFormat() const {
  MutexLock lock(mutex_);
  return mixFormat_;
}

}  // namespace tallowmarch
