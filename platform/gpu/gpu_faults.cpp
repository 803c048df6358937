/*
 * Stores the scripted results per GpuCall together with the still-drawing count, the command delay
 * and the NV12 override, all under one mutex. The sim writes them, and the devices read them
 * through Check and the other getters.
 */
#include "gpu/gpu_faults.h"

namespace tallowmarch::platform {

void GpuFaults::Fail(GpuCall call, HRESULT hr, int times) {
  MutexLock lock(mutex_);
  // Replaces any earlier script for that call. For example, Fail(Map, E_FAIL, 2) makes the next
  // two Checks of Map give E_FAIL and the third S_OK.
  scripted_[static_cast<std::size_t>(call)] = {hr, times};
}

void GpuFaults::AddStillDrawingAnswers(int count) {
  MutexLock lock(mutex_);
  // Adds to the count, so repeated calls accumulate.
  stillDrawing_ += count;
}

void GpuFaults::SetCommandDelay(std::chrono::microseconds delay) {
  MutexLock lock(mutex_);
  commandDelay_ = delay;
}

void GpuFaults::SetNv12SupportFlags(std::uint32_t flags) {
  MutexLock lock(mutex_);
  nv12Override_ = true;
  nv12Flags_ = flags;
}

void GpuFaults::Reset() {
  MutexLock lock(mutex_);
  scripted_ = {};
  stillDrawing_ = 0;
  commandDelay_ = std::chrono::microseconds{0};
  nv12Override_ = false;
  nv12Flags_ = 0;
}

HRESULT GpuFaults::Check(GpuCall call) {
  MutexLock lock(mutex_);
  Scripted& s = scripted_[static_cast<std::size_t>(call)];
  if (s.times == 0) return S_OK;
  // A negative count is never decremented, so the call keeps failing until Reset or a new Fail.
  if (s.times > 0) --s.times;
  return s.hr;
}

bool GpuFaults::TakeStillDrawing() {
  MutexLock lock(mutex_);
  if (stillDrawing_ <= 0) return false;
  --stillDrawing_;
  return true;
}

std::chrono::microseconds GpuFaults::CommandDelay() const {
  MutexLock lock(mutex_);
  return commandDelay_;
}

bool GpuFaults::Nv12SupportOverride(std::uint32_t& flags) const {
  MutexLock lock(mutex_);
  // Written even without an override (then 0), so callers must go by the return value.
  flags = nv12Flags_;
  return nv12Override_;
}

int GpuFaults::StillDrawingAnswersLeft() const {
  MutexLock lock(mutex_);
  return stillDrawing_;
}

}  // namespace tallowmarch::platform
