// Scripted faults of the CPU device: the sim layer sets them, every device it made consults them.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "common/annotated_mutex.h"
#include "common/export.h"
#include "gpu/gpu.h"

namespace tallowmarch::platform {

// The calls whose result can be scripted.
enum class GpuCall {
  CreateFactory,
  CreateDevice,
  CreateTexture2D,
  QueryVideoDevice,
  QueryVideoContext,
  QueryDxgiDevice,
  CreateVideoProcessorEnumerator,
  CreateVideoProcessor,
  CheckVideoProcessorFormat,
  CreateVideoProcessorInputView,
  CreateVideoProcessorOutputView,
  VideoProcessorBlt,
  Map,
  AcquireSync,  // IDXGIKeyedMutex::AcquireSync
  Count
};

// Scripted faults, shared by the layer and every device it made. Thread-safe.
class TM_EXPORT GpuFaults {
 public:
  // From now on `call` answers `hr`: `times` times, or until Reset when `times` is negative.
  void Fail(GpuCall call, HRESULT hr, int times = -1);
  // The next `count` do-not-wait maps answer "still drawing" whatever the queue's state.
  void AddStillDrawingAnswers(int count);
  // Every queued command waits this long before it runs (a slow GPU).
  void SetCommandDelay(std::chrono::microseconds delay);
  // Overrides the format-support flags CheckVideoProcessorFormat reports for NV12.
  void SetNv12SupportFlags(std::uint32_t flags);
  void Reset();

  // Used by the devices.
  HRESULT Check(GpuCall call);
  bool TakeStillDrawing();
  std::chrono::microseconds CommandDelay() const;
  bool Nv12SupportOverride(std::uint32_t& flags) const;
  int StillDrawingAnswersLeft() const;

 private:
  struct Scripted {
    HRESULT hr = S_OK;
    int times = 0;  // negative: always
  };
  // Guards every field below. Taken under the device's locks; nothing is locked while it is held.
  mutable Mutex mutex_;
  std::array<Scripted, static_cast<std::size_t>(GpuCall::Count)> scripted_ GUARDED_BY(mutex_){};
  int stillDrawing_ GUARDED_BY(mutex_) = 0;
  std::chrono::microseconds commandDelay_ GUARDED_BY(mutex_){0};
  bool nv12Override_ GUARDED_BY(mutex_) = false;
  std::uint32_t nv12Flags_ GUARDED_BY(mutex_) = 0;
};

}  // namespace tallowmarch::platform
