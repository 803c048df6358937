// What every object of one CPU device shares: its faults, whether it was lost, its memory.
#pragma once

#include <atomic>
#include <memory>

#include "gpu/block_pool.h"
#include "gpu/gpu_faults.h"

namespace tallowmarch::platform {

struct DeviceState {
  explicit DeviceState(std::shared_ptr<GpuFaults> f)
      : faults(std::move(f)), pool(std::make_shared<BlockPool>()) {}
  HRESULT Check(GpuCall call) { return faults ? faults->Check(call) : S_OK; }
  bool Removed() const { return removedReason.load() != S_OK; }

  std::shared_ptr<GpuFaults> faults;         // null on linux
  std::atomic<HRESULT> removedReason{S_OK};  // written by MarkRemoved, from any thread
  const std::shared_ptr<BlockPool> pool;     // thread-safe; blocks keep it alive
};

}  // namespace tallowmarch::platform
