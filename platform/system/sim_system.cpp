/*
 * Wraps the linux system layer for tests. Each query first looks, under mutex_, for an answer a
 * setter scripted, and otherwise asks LinuxSystem. A scripted value holds for every later call
 * until another setter call or Reset replaces it. The clock shift, the release count and the open
 * multimedia tasks live in atomics that Reset leaves alone.
 */
#include "system/sim_system.h"

namespace tallowmarch::platform {

HRESULT SimSystem::JoinMultithreadedApartment() {
  {
    MutexLock lock(mutex_);
    if (apartmentAnswer_) return *apartmentAnswer_;
  }
  // The lock's scope closes first, so the real query runs without holding mutex_.
  return LinuxSystem::JoinMultithreadedApartment();
}

std::int64_t SimSystem::PerformanceCounter() {
  return LinuxSystem::PerformanceCounter() + clockAdvance_.load();
}

void SimSystem::AdvanceClock(std::int64_t counts) {
  // Zero and negative counts are ignored, so the shift only grows: AdvanceClock(-5) changes
  // nothing.
  if (counts > 0) clockAdvance_.fetch_add(counts);
}

LocalTime SimSystem::CurrentLocalTime() {
  {
    MutexLock lock(mutex_);
    if (localTime_) return *localTime_;
  }
  return LinuxSystem::CurrentLocalTime();
}

bool SimSystem::QueryProcessMemory(ProcessMemoryCounters& out) {
  {
    MutexLock lock(mutex_);
    // A scripted failure wins over scripted counters: SetProcessMemory(counters, true) still
    // returns false and leaves out untouched.
    if (memoryFails_) return false;
    if (memory_) {
      out = *memory_;
      return true;
    }
  }
  return LinuxSystem::QueryProcessMemory(out);
}

std::uint64_t SimSystem::PhysicalMemoryBytes() {
  {
    MutexLock lock(mutex_);
    if (physicalMemory_) return *physicalMemory_;
  }
  return LinuxSystem::PhysicalMemoryBytes();
}

void SimSystem::SetPhysicalMemory(std::optional<std::uint64_t> bytes) {
  MutexLock lock(mutex_);
  physicalMemory_ = bytes;
}

void SimSystem::ReleaseFreedMemory() {
  releaseCalls_.fetch_add(1);
  LinuxSystem::ReleaseFreedMemory();
}

void SimSystem::SetApartmentAnswer(std::optional<HRESULT> hr) {
  MutexLock lock(mutex_);
  apartmentAnswer_ = hr;
}

void SimSystem::SetProcessMemory(std::optional<ProcessMemoryCounters> counters, bool fail) {
  MutexLock lock(mutex_);
  memory_ = counters;
  memoryFails_ = fail;
}

void SimSystem::SetLocalTime(std::optional<LocalTime> time) {
  MutexLock lock(mutex_);
  localTime_ = time;
}

void SimSystem::Reset() {
  MutexLock lock(mutex_);
  apartmentAnswer_.reset();
  memory_.reset();
  physicalMemory_.reset();
  memoryFails_ = false;
  localTime_.reset();
}

namespace {
int g_mmTaskToken = 0;  // only its address is used, as the handle
}

void* SimSystem::AvSetMmThreadCharacteristics(const std::wstring&) {
  openMmTasks_.fetch_add(1);
  // Every join returns the same non-null address, so the handles of different joins compare equal.
  return &g_mmTaskToken;
}

bool SimSystem::AvSetMmThreadPriority(void* handle, int) {
  return handle != nullptr;
}

bool SimSystem::AvRevertMmThreadCharacteristics(void* handle) {
  if (handle == nullptr) return false;
  openMmTasks_.fetch_sub(1);
  return true;
}

}  // namespace tallowmarch::platform
