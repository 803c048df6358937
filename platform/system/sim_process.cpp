/*
 * Runs real process waits shortened to a cap and records each requested timeout, while sleeps are
 * only recorded and return at once. All recorded state sits under one mutex.
 */
#include "system/sim_process.h"

#include <algorithm>

namespace tallowmarch::platform {

ProcessWait SimProcessLayer::WaitForExit(std::int32_t pid, std::uint32_t timeoutMs) {
  std::uint32_t wait = timeoutMs;
  {
    MutexLock lock(mutex_);
    waits_.push_back(timeoutMs);
    if (waitCap_) wait = std::min(wait, *waitCap_);
  }
  // The lock is already released, so other threads can record while this one waits.
  return LinuxProcessLayer::WaitForExit(pid, wait);
}

void SimProcessLayer::SleepMilliseconds(std::uint32_t ms) {
  MutexLock lock(mutex_);
  // The base sleep is never called, so no time passes.
  sleeps_.push_back(ms);
}

void SimProcessLayer::SetWaitCap(std::optional<std::uint32_t> ms) {
  MutexLock lock(mutex_);
  waitCap_ = ms;
}

std::vector<std::uint32_t> SimProcessLayer::Sleeps() const {
  MutexLock lock(mutex_);
  return sleeps_;
}

std::vector<std::uint32_t> SimProcessLayer::WaitTimeouts() const {
  MutexLock lock(mutex_);
  return waits_;
}

void SimProcessLayer::Reset() {
  MutexLock lock(mutex_);
  waitCap_.reset();
  sleeps_.clear();
  waits_.clear();
}

}  // namespace tallowmarch::platform
