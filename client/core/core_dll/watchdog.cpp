#include "watchdog.h"

#include <chrono>
#include <memory>
#include <thread>

#include "common/annotated_mutex.h"
#include "gpu_setup.h"
#include "session_impl.h"

namespace tallowmarch {

namespace {

using Impl = TallowmarchSession::Impl;

bool RestartCancelled(Impl& s) EXCLUDES(s.restartMutex) {
  MutexLock lock(s.restartMutex);
  return s.restartCancelled;
}

// Waits `pause` unless the restart is cancelled meanwhile; true when it is.
bool CancelledWithin(Impl& s, std::chrono::milliseconds pause) EXCLUDES(s.restartMutex) {
  MutexLock lock(s.restartMutex);
  return s.restartCv.WaitFor(s.restartMutex, pause,
                             [&]() REQUIRES(s.restartMutex) { return s.restartCancelled; });
}

// Both interface locks, lifecycle first, or false once the restart is cancelled. Polls rather
// than blocks, so that a shutdown holding the locks can cancel it and join it; a lifecycle lock
// it got is kept through the pause before the next try. Try-locks cannot deadlock whatever the
// order; and the analysis knows these locks only through the session's pointers, so it neither
// checks their order nor sees them as the exported layer's (clang 14 does not look inside a
// try-acquire function either: the guarded reads are in the two helpers above).
bool AcquireInterfaceLocks(Impl& s) TRY_ACQUIRE(true, *s.lifecycleLock, *s.sessionLock) {
  for (;;) {
    if (RestartCancelled(s)) return false;
    const bool lifecycle = s.lifecycleLock->TryLock();
    if (lifecycle && s.sessionLock->TryLock()) return true;
    CancelledWithin(s, std::chrono::milliseconds(5));
    if (lifecycle) s.lifecycleLock->Unlock();
  }
}

// Gives the interface locks AcquireInterfaceLocks took back when the restart ends, however it
// ends (a log line may throw).
class SCOPED_CAPABILITY HeldInterfaceLocks {
 public:
  HeldInterfaceLocks(Mutex& lifecycle, Mutex& session) REQUIRES(lifecycle, session)
      : lifecycle_(lifecycle), session_(session) {}
  ~HeldInterfaceLocks() RELEASE() {
    session_.Unlock();
    lifecycle_.Unlock();
  }
  HeldInterfaceLocks(const HeldInterfaceLocks&) = delete;
  HeldInterfaceLocks& operator=(const HeldInterfaceLocks&) = delete;

 private:
  Mutex& lifecycle_;
  Mutex& session_;
};

// Starts the restart thread in place of an earlier one; nothing after a cancel. The earlier
// restart may still be waiting for the interface locks (the host stopped and started a capture
// meanwhile): the new thread joins it before it begins, never this watchdog, because a host
// stop that holds those locks joins this watchdog.
void LaunchRestart(Impl& s, const RestartClosure& closure) EXCLUDES(s.restartMutex) {
  MutexLock lock(s.restartMutex);
  if (s.restartCancelled) return;
  auto earlier = std::make_shared<std::thread>(std::move(s.restartThread));
  try {
    s.restartThread = std::thread([earlier, closure] {
      if (earlier->joinable()) earlier->join();
      try {
        WatchdogRestart(closure);
      } catch (...) {
        // Out of memory for a line: nothing may leave the thread and end the process.
      }
    });
  } catch (...) {
    s.restartThread = std::move(*earlier);  // still joined by CancelRestart
    throw;
  }
}

}  // namespace

void WatchdogThread(WatchdogClosure closure) {
  Impl& s = closure.session->State();
  bool encoderPresent = true;
  for (;;) {
    if (s.stopRequested.load()) return;
    for (int waited = 0; waited < 3000; waited += 200)
      if (s.SleepUnlessStopped(std::chrono::milliseconds(200))) break;
    if (s.stopRequested.load()) return;

    const HRESULT reason = s.d3dDevice ? s.d3dDevice->GetDeviceRemovedReason() : S_OK;
    if (reason != S_OK) {
      s.LogFormatted(
          L"Watchdog: GPU device lost (0x%08X) - a driver reset (TDR) or a display sleep/resume "
          L"cycle can cause this. Attempting automatic capture restart.",
          static_cast<unsigned>(reason));
      s.stopRequested.store(true);
      RestartClosure restart;
      restart.session = closure.session;
      restart.window = closure.window;
      restart.captureMonitor = closure.captureMonitor;
      restart.maxHeight = s.requestedMaxHeight;
      restart.fps = s.requestedFps;
      restart.bitrate = s.requestedBitrate;
      restart.epoch = closure.epoch;
      try {
        LaunchRestart(s, restart);
      } catch (const std::exception&) {
        // No thread left for the restart: the capture winds down and stays stopped until the
        // host stops or starts it.
        s.Log(
            L"Watchdog: automatic capture restart after GPU device loss failed - manual "
            L"restart required.");
      }
      return;
    }

    const bool present = HasHardwareH264Encoder();
    if (encoderPresent && !present)
      s.Log(
          L"Watchdog: no hardware H.264 encoder detected anymore (driver removed/changed?) - if "
          L"capture or the next restart starts failing, this is likely why.");
    encoderPresent = present;
  }
}

void WatchdogRestart(RestartClosure closure) {
  TallowmarchSession& session = *closure.session;
  Impl& s = session.State();
  if (!AcquireInterfaceLocks(s)) return;
  HeldInterfaceLocks held(*s.lifecycleLock, *s.sessionLock);
  // The host stopped or replaced the capture first: its decision stands.
  if (s.lifecycleEpoch.load() != closure.epoch) return;

  session.Stop();
  if (CancelledWithin(s, std::chrono::milliseconds(500)))
    return;  // the session is going away: stay stopped
  if (session.Start(closure.window, closure.captureMonitor, closure.maxHeight, closure.fps,
                    closure.bitrate, 0))
    s.Log(L"Watchdog: capture automatically recovered after GPU device loss.");
  else
    s.Log(
        L"Watchdog: automatic capture restart after GPU device loss failed - manual restart "
        L"required.");
}

}  // namespace tallowmarch
