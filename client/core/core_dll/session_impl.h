// The private state of the session: every field the capture, its threads and the save share.
// Fields are destroyed in reverse order; every thread must have been joined (by Stop) first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <queue>
#include <thread>

#include "audio_settings.h"
#include "capture/capture.h"
#include "clip_window.h"
#include "common/annotated_mutex.h"
#include "common/win_types.h"
#include "engine_log.h"
#include "gpu/gpu.h"
#include "gpu_encode_context.h"
#include "segment_encoder.h"
#include "tallowmarch_session.h"

namespace tallowmarch {

struct TallowmarchSession::Impl {
  using SteadyTime = std::chrono::steady_clock::time_point;
  using EncoderPtr = std::unique_ptr<IVideoSegmentEncoder>;

  // Device and capture objects of the capture; set by Start (no capture thread runs then) and
  // kept after Stop until the next Start replaces them.
  std::shared_ptr<platform::GpuDevice> d3dDevice;
  std::shared_ptr<platform::Direct3DDevice> winrtDevice;
  std::shared_ptr<platform::CaptureItem> captureItem;
  std::shared_ptr<platform::CaptureFramePool> framePool;
  std::shared_ptr<platform::CaptureSession> captureSession;
  platform::EventRevoker frameArrivedRevoker;  // revoked by Stop (synchronous: see capture.h)
  platform::EventRevoker itemClosedRevoker;    // stays registered after Stop

  SteadyTime lastArrivalTime{};  // time of the last frame arrival (frame-arrived handler only)
  bool haveArrival = false;      // lastArrivalTime is valid
  // Size of the last frame the handler saw (handler only; Start sets the source size): a frame
  // of another size is logged when its size first appears, not for every frame.
  std::uint32_t lastFrameWidth = 0, lastFrameHeight = 0;

  std::uint32_t sourceWidth = 0, sourceHeight = 0;
  std::uint32_t encodeWidth = 0, encodeHeight = 0;
  std::uint32_t fps = 30;
  std::uint32_t bitrate = 6000000;
  // The values given to start, unchanged, for the watchdog's restart.
  std::uint32_t requestedMaxHeight = 0, requestedFps = 0, requestedBitrate = 0;
  HWND targetWindow = nullptr;

  platform::TexturePtr sharedCaptureTexture;  // BGRA frame hand-over texture of the source size
  // The one-slot frame mailbox: the producers (frame-arrived handler, frame tick) write it under
  // pipelineMutex; the encoder thread takes the frame by exchanging framePending under it too,
  // together with its timestamp and slot.
  std::atomic<bool> framePending{false};
  std::atomic<std::int64_t> frameTimestamp{0};  // written by the producers under pipelineMutex
  // Slot of the latest hand-over on the frame grid (see frame_intake.h); -1 before the first.
  std::atomic<std::int64_t> frameSlot{-1};        // producers under pipelineMutex, and Start
  std::atomic<std::int64_t> frameGridOrigin{0};   // NowHns of slot 0; written by Start only
  std::atomic<bool> hasFrame{false};              // set by the handler, cleared by Start
  std::atomic<std::uint64_t> framesSubmitted{0};  // producers, under pipelineMutex
  std::atomic<std::uint64_t> framesCoalesced{0};  // producers, under pipelineMutex
  std::atomic<std::uint64_t> encodeAttempts{0};   // encoder thread; reset by the back-off thread
  std::atomic<std::uint64_t> encodeDrops{0};      // encoder thread; reset by the back-off thread
  // Frames replaced in the mailbox that the encoder would have taken (not thinned): lost for
  // the back-off's drop rate. Encoder thread; reset by the back-off thread.
  std::atomic<std::uint64_t> framesLost{0};
  std::atomic<std::int32_t> backoffTier{0};   // back-off thread only
  std::atomic<std::uint32_t> fpsOverride{0};  // encoder thread only
  // Frames a second the encoder took over the last back-off period; 0 before the first period
  // ended. Written by the back-off thread and Start.
  std::atomic<double> sustainableFps{0.0};
  // Encoder thread only (Start resets them):
  // Slot of the last frame given to the encoder, across rotations; -1: none yet.
  std::int64_t lastEncodedSlot = -1;
  bool segmentHasFrame = false;     // the current encoder got a frame (thinning starts after it)
  std::uint64_t coalescedSeen = 0;  // framesCoalesced at the last take from the mailbox
  // The NV12 picture of the last frame given to an encoder, repeated into the slots that got no
  // frame; it outlives the encoder it came from, so that a segment can open with it.
  platform::TexturePtr lastPicture;

  // The four hand-over locks (pipelineMutex, spareMutex, spareBuildMutex, finalizeMutex) are
  // never held two at once, so they have no order between them; encoders are built and fed
  // with none of them held (BuildEncoder and EncoderPass say so with EXCLUDES).
  // Guards the frame hand-over (with the mailbox atomics above) and rotationRequests. Taken by
  // the frame-arrived handler, the frame tick, the encoder and back-off threads, Start and Stop.
  Mutex pipelineMutex;
  CondVar pipelineCv;  // a frame or a rotation request is pending, or the stop flag was set
  std::queue<int> rotationRequests GUARDED_BY(pipelineMutex);
  std::thread encoderThread;
  std::unique_ptr<GpuEncodeContext> encodeContext;
  EncoderPtr currentEncoder;  // encoder thread only while a capture runs

  SegmentRing videoRing;
  AudioRing desktopRing;
  AudioRing micRing;
  // Guards spareEncoder and spareFps. Taken by the builder (hands a spare over), the encoder
  // thread (takes it at a rotation) and Start and Stop. Never held together with another
  // pipeline lock.
  Mutex spareMutex;
  EncoderPtr spareEncoder GUARDED_BY(spareMutex);
  std::uint32_t spareFps GUARDED_BY(spareMutex) = 0;
  // Guards rebuildRequested, requestedSpareFps, spareBuilding and rotationOutstanding. Taken by
  // the back-off thread (asks for a spare), the builder, the encoder thread and the finalizer
  // (release the builder), and Stop. Never held together with another pipeline lock.
  Mutex spareBuildMutex;
  CondVar spareBuildCv;  // a spare was asked for, the rotation retired its encoder, or stop
  bool rebuildRequested GUARDED_BY(spareBuildMutex) = false;
  std::uint32_t requestedSpareFps GUARDED_BY(spareBuildMutex) = 0;
  bool spareBuilding GUARDED_BY(spareBuildMutex) = false;
  // Set by the back-off thread before it posts a rotation; cleared once the retired encoder's
  // codec is closed (by the finalizer), or by the encoder thread when the rotation retired
  // none. The builder waits for it so that a spare is not opened while the retired encoder
  // still holds its buffers.
  bool rotationOutstanding GUARDED_BY(spareBuildMutex) = false;
  std::thread spareBuilderThread;
  // Guards finalizeQueue. Taken by the encoder thread (retires an encoder), the finalizer and
  // Start and Stop. Never held together with another pipeline lock.
  Mutex finalizeMutex;
  CondVar finalizeCv;  // an encoder was retired, or the stop flag was set
  std::queue<EncoderPtr> finalizeQueue GUARDED_BY(finalizeMutex);
  std::thread finalizeThread;

  ClipWindow clipWindow{60.0};

  // Common stop flag of every worker; true whenever no capture runs.
  std::atomic<bool> stopRequested{true};  // written by Start, Stop and the watchdog

  // The timed waits of the capture threads (frame tick, back-off period, watchdog, memory
  // monitor) wait on stopCv so that Stop ends them at once instead of after their sleep.
  // stopMutex guards nothing but that wait (the flag is atomic); it is taken alone.
  Mutex stopMutex;
  CondVar stopCv;
  // Waits `duration` or until stopRequested is set; true when it is set.
  template <typename Duration>
  bool SleepUnlessStopped(Duration duration) EXCLUDES(stopMutex) {
    MutexLock lock(stopMutex);
    return stopCv.WaitFor(stopMutex, duration, [this] { return stopRequested.load(); });
  }

  std::thread frameTickThread;
  std::thread backoffThread;
  std::thread desktopAudioThread;
  std::thread micAudioThread;
  std::thread watchdogThread;
  std::thread memoryDiagThread;

  // Guards audioSettings: the setter replaces them, Start and each save copy them. Taken alone.
  mutable Mutex settingsMutex;
  AudioSettings audioSettings GUARDED_BY(settingsMutex);

  // Guards logCallback and each call of it; taken by every thread that logs through Log. Lock
  // order: logMutex, then the host's log lock inside the sink the exported layer installs
  // (written on that lock, in dll_exports.cpp, where both are visible).
  Mutex logMutex;
  LogSink logCallback GUARDED_BY(logMutex);

  // Save progress: stage stored last (release) and read first (acquire); 0 while no save runs.
  std::atomic<std::uint32_t> saveStage{0};
  std::atomic<std::uint32_t> saveDone{0};
  std::atomic<std::uint32_t> saveTotal{0};

  std::atomic<bool> captureBorderEnabled{true};

  // ---- the watchdog's restart (see watchdog.h) ----
  // Counts Start and Stop calls; written by Start and Stop, which never run concurrently (the
  // interface locks, or the restart holding them, serialise them). A restart acts only on the
  // capture it was raised for.
  std::atomic<std::uint64_t> lifecycleEpoch{0};
  // Guards restartThread and restartCancelled. Taken by the watchdog (launches a restart), the
  // restart (for its pauses, with the interface locks or the lifecycle lock held) and
  // CancelRestart (never with the interface locks held: the restart may be waiting for them).
  // Nothing is taken under it.
  Mutex restartMutex;
  CondVar restartCv;  // wakes a restart waiting out its pause on a cancel
  std::thread restartThread GUARDED_BY(restartMutex);
  bool restartCancelled GUARDED_BY(restartMutex) = false;
  // The interface locks the restart takes, lifecycle first; the session's own pair when the
  // exported layer did not give its own (sessions built directly by tests). Set once, before
  // the first start. Reached through pointers, the analysis knows them only as *lifecycleLock
  // and *sessionLock: it tracks the restart's holding them, not their order (see watchdog.cpp).
  Mutex ownLifecycleMutex;
  Mutex ownSessionMutex;
  Mutex* lifecycleLock = &ownLifecycleMutex;
  Mutex* sessionLock = &ownSessionMutex;

  // Tests: the thread start with this index (0-based, in Start's order) fails as if the system
  // had no thread left. -1: none.
  std::atomic<int> failThreadStartAt{-1};

  // Under logMutex: calls the sink when one is set.
  void Log(const std::wstring& line) EXCLUDES(logMutex);
  // Under logMutex: a copy of the sink, for components built at start.
  LogSink GetLogCallback() EXCLUDES(logMutex);
  // Under logMutex: replaces the sink.
  void SetLogCallback(LogSink sink) EXCLUDES(logMutex);
  // Under settingsMutex: a copy of the audio settings, which the caller then reads alone.
  AudioSettings CopyAudioSettings() const EXCLUDES(settingsMutex);
  void SetSaveProgress(std::uint32_t stage, std::uint32_t done, std::uint32_t total);
  void ResetSaveProgress() { SetSaveProgress(0, 0, 0); }
  // Called by Start once captureSession exists; never fails the start.
  void ApplyCaptureBorder();

  // A printf-style line through Log (cut at 1023 characters like LogF).
  template <typename... Args>
  void LogFormatted(const wchar_t* format, Args... args) {
    LogF([this](const std::wstring& line) { Log(line); }, format, args...);
  }
};

}  // namespace tallowmarch
