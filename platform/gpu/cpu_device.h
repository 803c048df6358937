// The CPU-backed Direct3D 11 device that both layers use: textures in system memory, an
// immediate context that runs its commands in issue order on a worker thread (like a GPU
// queue), and the video processor on libswscale. The sim adds faults through GpuFaults.
#pragma once

#include <cstddef>
#include <memory>

#include "common/export.h"
#include "gpu/gpu.h"
#include "gpu/gpu_faults.h"

namespace tallowmarch::platform {

class TM_EXPORT CpuDevice : public GpuDevice {
 public:
  // `faults` may be null (linux).
  static std::shared_ptr<CpuDevice> Create(std::shared_ptr<GpuFaults> faults);

  // Loses the device: from now on it reports `reason`, creates nothing and maps nothing.
  virtual void MarkRemoved(HRESULT reason) = 0;

  // The texture memory the device has mapped: held by textures (and mappings handed out) or
  // kept for the next texture of a size in use.
  struct MemoryHeld {
    std::size_t blocks = 0;
    std::size_t bytes = 0;
  };
  virtual MemoryHeld HeldMemory() = 0;
};

}  // namespace tallowmarch::platform
