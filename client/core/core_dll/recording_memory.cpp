/*
 * Runs on its own thread for a capture. Every 250 ms it holds the rings within a memory bound by
 * dropping the oldest video segments. Every 40th pass, 10 s apart and starting at once, it logs
 * process memory and ring sizes.
 */
#include "recording_memory.h"

#include <algorithm>
#include <cwchar>

#include "platform.h"
#include "session_impl.h"
#include "system/system.h"

namespace tallowmarch {

void RecordingMemoryMonitorThread(TallowmarchSession* session) {
  TallowmarchSession::Impl& s = session->State();
  const auto start = std::chrono::steady_clock::now();
  // The bound is fixed once per thread, from the physical memory read at start.
  RingMemoryLimiter limiter(RingMemoryBound(platform::System().PhysicalMemoryBytes()));
  for (unsigned pass = 0; !s.stopRequested.load(); ++pass) {
    // A 2-s segment comes at most every 8 passes: the rings pass the bound by one at most.
    limiter.Enforce(s);
    if (pass % 40 == 0) LogRecordingMemory(session, start);
    if (s.SleepUnlessStopped(std::chrono::milliseconds(250))) return;
  }
}

std::size_t RingMemoryBound(std::uint64_t physicalBytes) {
  constexpr std::uint64_t kMostRingBytes = std::uint64_t{2} << 30;
  // Example: 8 GiB of physical memory gives a quarter of 2 GiB and 4 GiB gives 1 GiB; a reading of
  // 0 falls back to 2 GiB.
  const std::uint64_t quarter = physicalBytes == 0 ? kMostRingBytes : physicalBytes / 4;
  return static_cast<std::size_t>(std::min(kMostRingBytes, quarter));
}

void RingMemoryLimiter::Enforce(TallowmarchSession::Impl& s) {
  const std::size_t sound = s.desktopRing.TotalBytes() + s.micRing.TotalBytes();
  // Sound is not trimmed here, so video gets what the sound rings leave. A 1024 MB bound with 100
  // MB of sound leaves 924 MB, and sound above the bound leaves 0.
  const std::size_t budget = sound < bound_ ? bound_ - sound : 0;
  const SegmentRing::Dropped dropped = s.videoRing.DropOldestBeyond(budget, s.clipWindow);
  // The line is written once per limiter, the first time any segment is dropped.
  if (dropped.segments == 0 || logged_) return;
  logged_ = true;
  s.LogFormatted(
      L"Recording buffer reached its memory bound of %zu MB: the oldest segments are "
      L"dropped, so it holds %.1f s of the %.0f s asked for.",
      bound_ >> 20, dropped.heldSeconds, s.clipWindow.Seconds());
}

void LogRecordingMemory(TallowmarchSession* session,
                        std::chrono::steady_clock::time_point monitorStart) {
  TallowmarchSession::Impl& s = session->State();
  platform::ProcessMemoryCounters counters;
  if (!platform::System().QueryProcessMemory(counters)) counters = {};  // a failed read: zeros
  // Ring sizes are shifted down by 20 bits when logged, so they round down to whole MB, while the
  // process counters keep one decimal.
  const std::size_t video = s.videoRing.TotalBytes();
  const std::size_t audio = s.desktopRing.TotalBytes() + s.micRing.TotalBytes();
  const auto seconds = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::steady_clock::now() - monitorStart)
                                            .count());
  wchar_t line[192];
  std::swprintf(line, 192, L"[DIAG-REC-MEM] t=%ds priv=%.1fMB ws=%.1fMB ringV=%zuMB ringA=%zuMB",
                seconds, static_cast<double>(counters.privateBytes) / 1048576.0,
                static_cast<double>(counters.workingSet) / 1048576.0, video >> 20, audio >> 20);
  s.Log(line);
}

}  // namespace tallowmarch
