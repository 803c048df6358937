// The keyed mutex of a CPU texture shared between devices: the views hand one lock around by
// key, and a release waits until what its side issued on the texture has run.
#pragma once

#include <cstdint>
#include <memory>

#include "common/annotated_mutex.h"
#include "gpu/cpu_device_state.h"
#include "gpu/gpu.h"

namespace tallowmarch::platform {

class CpuTexture;

// The one lock of a shared texture that all its keyed-mutex views hand around.
struct KeyedLock {
  Mutex mutex;  // guards the three fields below; taken on its own
  CondVar released;
  bool held GUARDED_BY(mutex) = false;
  std::uint64_t key GUARDED_BY(mutex) = 0;         // the key of the last release (0 at creation)
  const void* holder GUARDED_BY(mutex) = nullptr;  // the view that holds the lock
};

// One view of a texture's keyed mutex; holding the lock belongs to the view.
class CpuKeyedMutex final : public KeyedMutex {
 public:
  CpuKeyedMutex(std::shared_ptr<CpuTexture> texture, std::shared_ptr<DeviceState> state);

  HRESULT AcquireSync(std::uint64_t key, std::uint32_t milliseconds) override;
  HRESULT ReleaseSync(std::uint64_t key) override;

 private:
  const std::shared_ptr<CpuTexture> texture_;  // a view keeps its texture alive
  const std::shared_ptr<DeviceState> state_;
};

}  // namespace tallowmarch::platform
