// Shared helpers of the capture tests: a log sink that keeps every line and lets a test wait
// for a line with a deadline, the demux of in-memory MP4 segments, and the rules of a frame
// handler that every capture layer keeps.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"

extern "C" {
#include <libavutil/log.h>
}

namespace tallowmarch {
struct VideoSegment;
}

namespace tallowmarch::testing {

// Silences FFmpeg's own reports (encoder banners and probe failures) in this process.
inline void QuietFfmpegLogs() {
  av_log_set_level(AV_LOG_FATAL);
}

class LogLines {
 public:
  LogLines() { QuietFfmpegLogs(); }
  void Add(const std::wstring& line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    }
    cv_.notify_all();
  }
  std::vector<std::wstring> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Lines that begin with `prefix`.
  std::vector<std::wstring> Starting(const std::wstring& prefix) const {
    std::vector<std::wstring> out;
    for (const std::wstring& line : Lines())
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }
  int Count(const std::wstring& prefix) const { return static_cast<int>(Starting(prefix).size()); }
  // Waits until `count` lines begin with `prefix`; false at the deadline.
  bool WaitFor(const std::wstring& prefix, int count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      int n = 0;
      for (const std::wstring& line : lines_)
        if (line.rfind(prefix, 0) == 0) ++n;
      return n >= count;
    });
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;  // guards lines_
  mutable std::condition_variable cv_;
  std::vector<std::wstring> lines_;
};

// Waits for `condition` with a deadline, polling every 5 ms.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// What FFmpeg reads from one MP4 file in memory.
struct DemuxedVideo {
  bool ok = false;
  int width = 0, height = 0;
  std::string codec;
  std::vector<std::int64_t> pts;  // in the stream's time base, in file order
  double timeBase = 0.0;          // seconds per tick
  bool firstIsKey = false;
};

DemuxedVideo DemuxSegment(const std::vector<std::uint8_t>& bytes);

// On any capture layer, with an item whose capture delivers a frame at its start: a handler may
// revoke itself and release its own session (ASan and UBSan watch the layer's thread), and a
// revocation from another thread returns only after the running handler has.
inline void ExpectFrameHandlerRules(platform::CaptureLayer& layer,
                                    const std::shared_ptr<platform::Direct3DDevice>& device,
                                    const std::shared_ptr<platform::CaptureItem>& item) {
  using platform::CaptureFramePool;
  platform::SizeInt32 size;
  ASSERT_EQ(item->Size(size), S_OK);
  std::shared_ptr<CaptureFramePool> pools[2];
  std::shared_ptr<platform::CaptureSession> sessions[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(layer.CreateFreeThreadedFramePool(
                  device, platform::kPixelFormatB8G8R8A8UIntNormalized, 4, size, pools[i]),
              S_OK);
    ASSERT_EQ(pools[i]->CreateCaptureSession(item, sessions[i]), S_OK);
  }
  const std::weak_ptr<platform::CaptureSession> released = sessions[0];
  std::atomic<bool> dropped{false}, inside{false}, release{false}, finished{false};
  platform::EventRevoker dropping, waiting;
  ASSERT_EQ(pools[0]->FrameArrived(
                [&](CaptureFramePool&) {
                  dropping.Revoke();
                  sessions[0].reset();
                  dropped = true;
                },
                dropping),
            S_OK);
  ASSERT_EQ(sessions[0]->StartCapture(), S_OK);
  EXPECT_TRUE(WaitUntil([&] { return dropped.load() && released.expired(); }));

  ASSERT_EQ(pools[1]->FrameArrived(
                [&](CaptureFramePool&) {
                  inside = true;
                  while (!release.load()) std::this_thread::yield();
                  finished = true;
                },
                waiting),
            S_OK);
  ASSERT_EQ(sessions[1]->StartCapture(), S_OK);
  ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
  });
  waiting.Revoke();
  EXPECT_TRUE(finished.load());
  releaser.join();
}

// The frame-grid slot (1/fps from `origin`) of every frame of `segments`, in order.
std::vector<std::int64_t> FrameSlots(const std::deque<VideoSegment>& segments, std::int64_t origin,
                                     std::uint32_t fps);

}  // namespace tallowmarch::testing
