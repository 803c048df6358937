#include "encoder_pipeline.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "common/annotated_mutex.h"
#include "engine_clock.h"
#include "frame_intake.h"
#include "hresult_error.h"
#include "platform.h"
#include "session_impl.h"
#include "system/system.h"

namespace tallowmarch {

namespace {

using SteadyClock = std::chrono::steady_clock;
using EncoderPtr = TallowmarchSession::Impl::EncoderPtr;

constexpr double kBackoffScale[4] = {1.0, 0.85, 0.66, 0.5};
constexpr auto kBackoffPeriod = std::chrono::duration<double>(2.0);
// Longest time a spare build waits for the last rotation's retired encoder to be closed. That
// takes a few milliseconds; the bound keeps a stuck finalizer from delaying the spare.
constexpr auto kRotationWait = std::chrono::milliseconds(250);

double Milliseconds(SteadyClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A segment thinned to `rate` frames a second (rate <= fps) keeps one frame per slot of a
// thinner grid: frame slot `slot` falls into thinned slot ThinnedSlot, whose first frame slot
// is FirstSlotOf. Without thinning (rate == fps) both are the identity.
std::int64_t ThinnedSlot(std::int64_t slot, std::uint32_t rate, std::uint32_t fps) {
  return slot * rate / std::max<std::uint32_t>(fps, 1);
}
std::int64_t FirstSlotOf(std::int64_t thinned, std::uint32_t rate, std::uint32_t fps) {
  const std::int64_t r = std::max<std::uint32_t>(rate, 1);
  return (thinned * std::max<std::uint32_t>(fps, 1) + r - 1) / r;
}

// Runs one step of a pipeline thread. An error of the encoder layer is logged as `what`
// followed by its code or its text, and the thread goes on; false when the step failed.
template <typename Step>
bool LoggingErrors(TallowmarchSession::Impl& s, const wchar_t* what, Step step) {
  try {
    step();
    return true;
  } catch (const hresult_error& e) {
    s.LogFormatted(L"%ls 0x%08X", what, static_cast<unsigned>(e.code()));
  } catch (const std::exception& e) {
    // Runtime errors of the encoder layer (an encoder that cannot be opened) and allocation
    // failures: logged, and the capture goes on.
    s.LogFormatted(L"%ls %s", what, e.what());
  }
  return false;
}

constexpr const wchar_t* kEncoderThreadError = L"Encoder thread error:";
constexpr const wchar_t* kFinalizeThreadError = L"Finalize thread error:";

// The builder may open the next spare: the rotation it waited for retired its encoder.
void ReleaseSpareBuilder(TallowmarchSession::Impl& s) {
  {
    MutexLock lock(s.spareBuildMutex);
    s.rotationOutstanding = false;
  }
  s.spareBuildCv.NotifyOne();
}

// Opening an encoder takes milliseconds: never under a hand-over lock.
EncoderPtr BuildEncoder(TallowmarchSession::Impl& s)
    EXCLUDES(s.pipelineMutex, s.spareMutex, s.spareBuildMutex, s.finalizeMutex) {
  return CreateSegmentEncoder(s.encodeContext.get(), s.encodeWidth, s.encodeHeight, s.fps,
                              s.bitrate);
}

// Swaps the spare in (or an encoder built here when none is ready) and hands the retired one,
// with its frames still in flight, to the finalizer: the drain and the codec's flush run there,
// so that the next frame waits for nothing but the swap. `retiredQueued` tells whether an
// encoder went to the finalizer.
void Rotate(TallowmarchSession::Impl& s, bool& retiredQueued) {
  const SteadyClock::time_point rotationStart = SteadyClock::now();
  EncoderPtr next;
  std::uint32_t segmentFps = 0;
  {
    MutexLock lock(s.spareMutex);
    next = std::move(s.spareEncoder);
    segmentFps = s.spareFps;
  }
  const bool usedSpare = static_cast<bool>(next);
  if (!usedSpare) {
    next = BuildEncoder(s);  // an error here leaves the old encoder current
    segmentFps = 0;
  }
  const SteadyClock::time_point swapStart = SteadyClock::now();
  EncoderPtr retired = std::move(s.currentEncoder);
  s.currentEncoder = std::move(next);
  s.fpsOverride.store(segmentFps);
  s.segmentHasFrame = false;
  const SteadyClock::time_point swapEnd = SteadyClock::now();
  if (retired) {
    {
      MutexLock lock(s.finalizeMutex);
      s.finalizeQueue.push(std::move(retired));
    }
    s.finalizeCv.NotifyOne();
    retiredQueued = true;
  }
  const double construct = Milliseconds(swapStart - rotationStart);
  const double swap = Milliseconds(swapEnd - swapStart);
  if (!usedSpare || construct > 20.0 || swap > 20.0)
    s.LogFormatted(L"[ROTATION-TIMING] usedSpare=%d construct=%fms swap=%fms", usedSpare ? 1 : 0,
                   construct, swap);
}

// Longest run of closed slots a frame's arrival fills with the last picture. A longer gap (a
// machine that stood still for more than a second) stays a gap rather than making the encoder
// catch up with a burst.
constexpr std::int64_t kMaxFillSeconds = 1;

// One encoder-thread pass after its wake: the rotation (when due), then the frame. Encodes with
// no hand-over lock held.
void EncoderPass(TallowmarchSession::Impl& s, bool rotationDue, bool& retiredQueued)
    EXCLUDES(s.pipelineMutex, s.spareMutex, s.spareBuildMutex, s.finalizeMutex) {
  if (rotationDue) Rotate(s, retiredQueued);

  // The flag, the time and the slot are taken together: a producer changes them together, and
  // a frame read apart from its flag could be encoded twice.
  std::int64_t timestamp = 0;
  std::int64_t slot = 0;
  std::uint64_t replaced = 0;  // frames the producers replaced in the mailbox since the last take
  {
    MutexLock lock(s.pipelineMutex);
    if (!s.framePending.exchange(false)) return;
    timestamp = s.frameTimestamp.load();
    slot = s.frameSlot.load();
    const std::uint64_t coalesced = s.framesCoalesced.load();
    replaced = coalesced - s.coalescedSeen;
    s.coalescedSeen = coalesced;
  }
  const SteadyClock::time_point frameTime = SteadyClock::now();
  // Thinning keeps the frames whose slots open a new slot of the thinner grid: exactly
  // overrideFps of every fps slots when frames come at the capture rate. A segment's first
  // frame is always kept.
  const std::uint32_t overrideFps = s.fpsOverride.load();
  const std::uint32_t rate = overrideFps > 0 ? std::min(overrideFps, s.fps) : s.fps;
  const std::int64_t last = s.lastEncodedSlot;
  if (overrideFps > 0 && s.segmentHasFrame &&
      ThinnedSlot(slot, rate, s.fps) <= ThinnedSlot(last, rate, s.fps))
    return;                       // thinned: not an attempt
  if (!s.currentEncoder) return;  // a failed rotation at start-up left none (cannot happen)

  // Every (thinned) slot between the last frame and this one closed without a frame: each gets
  // the last picture again, stamped with its own time, so that the clip keeps one frame per
  // slot. Frames replaced in the mailbox are among them: those the encoder would have taken
  // are lost for the back-off.
  if (last >= 0) {
    const std::int64_t from = ThinnedSlot(last, rate, s.fps) + 1;
    const std::int64_t to = ThinnedSlot(slot, rate, s.fps);
    const std::int64_t missed = std::max<std::int64_t>(0, to - from);
    s.framesLost.fetch_add(std::min<std::uint64_t>(replaced, static_cast<std::uint64_t>(missed)));
    if (s.lastPicture && missed <= kMaxFillSeconds * rate) {
      const std::int64_t origin = s.frameGridOrigin.load();
      for (std::int64_t thinned = from; thinned < to; ++thinned) {
        const std::int64_t time = FrameSlotTime(FirstSlotOf(thinned, rate, s.fps), origin, s.fps);
        if (!s.currentEncoder->RepeatFrame(s.lastPicture, time)) s.encodeDrops.fetch_add(1);
      }
    }
  }

  const bool accepted =
      s.currentEncoder->EncodeFrame(s.sharedCaptureTexture, timestamp, &s.framePending);
  s.encodeAttempts.fetch_add(1);
  if (!accepted) s.encodeDrops.fetch_add(1);
  s.lastEncodedSlot = slot;
  s.segmentHasFrame = true;
  s.lastPicture = s.currentEncoder->LastPicture();
  const double handOver = Milliseconds(SteadyClock::now() - frameTime);
  if (handOver > 30.0) s.LogFormatted(L"[WRITEFRAME-TIMING] %fms", handOver);
}

}  // namespace

int NextBackoffTier(double dropRate, int oldTier) {
  if (dropRate > 0.15 && oldTier < 3) return std::min(3, oldTier + (dropRate > 0.375 ? 2 : 1));
  if (dropRate < 0.05 && oldTier >= 1) return oldTier - 1;
  return oldTier;
}

std::uint32_t BackoffRequestedFps(int tier, std::uint32_t fps) {
  if (tier <= 0) return 0;
  const double scaled = static_cast<double>(fps) * kBackoffScale[std::min(tier, 3)];
  return std::max<std::uint32_t>(10, static_cast<std::uint32_t>(scaled));
}

void EncoderThread(TallowmarchSession* session) {
  TallowmarchSession::Impl& s = session->State();
  for (;;) {
    bool rotationDue = false;
    {
      MutexLock lock(s.pipelineMutex);
      s.pipelineCv.Wait(s.pipelineMutex, [&]() REQUIRES(s.pipelineMutex) {
        return s.framePending.load() || !s.rotationRequests.empty() || s.stopRequested.load();
      });
      if (s.stopRequested.load()) return;
      if (!s.rotationRequests.empty()) {
        s.rotationRequests.pop();
        rotationDue = true;
      }
    }
    bool retiredQueued = false;
    LoggingErrors(s, kEncoderThreadError, [&] { EncoderPass(s, rotationDue, retiredQueued); });
    // A rotation that retired no encoder (it failed) must not keep the builder waiting; else
    // the finalizer releases it once the retired encoder is closed.
    if (rotationDue && !retiredQueued) ReleaseSpareBuilder(s);
  }
}

void BackoffControllerThread(TallowmarchSession* session) {
  TallowmarchSession::Impl& s = session->State();
  SteadyClock::time_point periodStart = SteadyClock::now();
  bool firstPeriod = true;
  while (!s.stopRequested.load()) {
    // A frame replaced in the mailbox never reached the encoder: it counts as lost, like one the
    // encoder refused.
    const std::uint64_t attempts = s.encodeAttempts.exchange(0);
    const std::uint64_t drops = s.encodeDrops.exchange(0);
    const std::uint64_t lost = s.framesLost.exchange(0);
    const double rate = attempts + lost == 0
                            ? 0.0
                            : std::min(1.0, static_cast<double>(drops + lost) /
                                                static_cast<double>(attempts + lost));
    const SteadyClock::time_point now = SteadyClock::now();
    if (!firstPeriod) {
      // What the encoder took in the period that just ended; a cumulative count would hide a
      // machine that has just become busy.
      const double seconds = std::chrono::duration<double>(now - periodStart).count();
      const std::uint64_t taken = attempts - std::min(drops, attempts);
      s.sustainableFps.store(seconds > 0.0 ? static_cast<double>(taken) / seconds : 0.0);
    }
    firstPeriod = false;
    periodStart = now;
    const int oldTier = s.backoffTier.load();
    const int newTier = NextBackoffTier(rate, oldTier);
    if (newTier != oldTier) {
      s.backoffTier.store(newTier);
      s.LogFormatted(L"[DIAG-BACKOFF] dropRate=%f tier %d -> %d", rate, oldTier, newTier);
    }
    const std::uint32_t requested = BackoffRequestedFps(newTier, s.fps);
    // The spare is asked for half a period after the rotation: opening an encoder takes a core
    // for a while, which the new segment's first frames need more.
    if (s.SleepUnlessStopped(kBackoffPeriod / 2)) return;
    {
      MutexLock lock(s.spareBuildMutex);
      if (!s.spareBuilding) {
        s.rebuildRequested = true;
        s.requestedSpareFps = requested;
        s.spareBuildCv.NotifyOne();
      }  // else the builder is busy: this period's request is dropped
    }
    if (s.SleepUnlessStopped(kBackoffPeriod / 2)) return;
    {
      MutexLock lock(s.spareBuildMutex);
      s.rotationOutstanding = true;
    }
    {
      MutexLock lock(s.pipelineMutex);
      s.rotationRequests.push(1);
    }
    s.pipelineCv.NotifyOne();
  }
}

void SpareEncoderBuilderThread(TallowmarchSession* session) {
  TallowmarchSession::Impl& s = session->State();
  for (;;) {
    std::uint32_t rate = 0;
    {
      MutexLock lock(s.spareBuildMutex);
      s.spareBuildCv.Wait(s.spareBuildMutex, [&]() REQUIRES(s.spareBuildMutex) {
        return s.rebuildRequested || s.stopRequested.load();
      });
      if (s.stopRequested.load() && !s.rebuildRequested) return;
      s.rebuildRequested = false;
      s.spareBuilding = true;
      rate = s.requestedSpareFps;
      // Opening the spare while a retired encoder still holds its picture buffers would keep
      // three encoders' buffers resident at once; once it is closed, the spare reuses its memory.
      s.spareBuildCv.WaitFor(s.spareBuildMutex, kRotationWait, [&]() REQUIRES(s.spareBuildMutex) {
        return !s.rotationOutstanding || s.stopRequested.load();
      });
    }
    const SteadyClock::time_point buildStart = SteadyClock::now();
    LoggingErrors(s, L"[DIAG-SPARE-BUILD-FAIL]", [&] {
      EncoderPtr spare = BuildEncoder(s);  // always at the capture's rate
      EncoderPtr replaced;                 // a spare not taken yet dies outside the lock
      MutexLock lock(s.spareMutex);
      replaced = std::move(s.spareEncoder);
      s.spareEncoder = std::move(spare);
      s.spareFps = rate;
    });
    const double took = Milliseconds(SteadyClock::now() - buildStart);
    if (took > 500.0) s.LogFormatted(L"[DIAG-SPARE-BUILD-SLOW] %fms", took);
    {
      MutexLock lock(s.spareBuildMutex);
      s.spareBuilding = false;
    }
    if (s.stopRequested.load()) return;
  }
}

void FinalizeThread(TallowmarchSession* session) {
  TallowmarchSession::Impl& s = session->State();
  for (;;) {
    EncoderPtr encoder;
    {
      MutexLock lock(s.finalizeMutex);
      s.finalizeCv.Wait(s.finalizeMutex, [&]() REQUIRES(s.finalizeMutex) {
        return !s.finalizeQueue.empty() || s.stopRequested.load();
      });
      if (s.finalizeQueue.empty()) return;  // stopped, and everything queued is finished
      encoder = std::move(s.finalizeQueue.front());
      s.finalizeQueue.pop();
    }
    if (!encoder) continue;
    // The retired encoder's frames still in flight, then its codec's flush and close: here,
    // while the encoder thread already feeds the next segment. A failed drain loses the segment.
    const bool drained = LoggingErrors(s, kFinalizeThreadError, [&] {
      encoder->DrainPending();
      encoder->Retire();
    });
    ReleaseSpareBuilder(s);
    if (drained) {
      LoggingErrors(s, kFinalizeThreadError, [&] {
        VideoSegment segment = encoder->Finish();
        if (segment.frameCount > 0) {
          s.videoRing.PushAndTrim(std::move(segment), s.clipWindow);
        } else {
          s.LogFormatted(
              L"[DIAG-EMPTY-SEGMENT] segment finalized with 0 frames - skipped, not added to "
              L"ring t=%f",
              static_cast<double>(NowHns()) / 10000000.0);
        }
      });
    }
    // A retired encoder frees tens of megabytes (x264 picture buffers, textures) every two
    // seconds; the heap would keep them resident between the ring's long-lived segments.
    encoder.reset();
    platform::System().ReleaseFreedMemory();
  }
}

}  // namespace tallowmarch
