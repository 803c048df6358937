/*
 * Implements acquiring and releasing the one keyed lock of a shared texture through a view.
 * Acquire first answers the device's removal reason or a scripted fault, then waits on the lock's
 * condition variable until the lock is free and was last released with the requested key. Release
 * checks that this view is the holder, waits for the texture's queued uses to drain, then hands
 * the lock to whoever waits for the new key. The lock's mutex and the texture's mutex are never
 * held together.
 */
#include "gpu/cpu_keyed_mutex.h"

#include <chrono>

#include "gpu/cpu_texture.h"

namespace tallowmarch::platform {

CpuKeyedMutex::CpuKeyedMutex(std::shared_ptr<CpuTexture> texture,
                             std::shared_ptr<DeviceState> state)
    : texture_(std::move(texture)), state_(std::move(state)) {}

HRESULT CpuKeyedMutex::AcquireSync(std::uint64_t key, std::uint32_t milliseconds) {
  if (state_->Removed()) return state_->removedReason.load();
  const HRESULT scripted = state_->Check(GpuCall::AcquireSync);
  if (FAILED(scripted)) return scripted;
  KeyedLock& lock = *texture_->keyedLock;
  MutexLock guard(lock.mutex);
  // Both conditions are needed: a new lock has key 0, so the first acquire of any view must ask
  // for key 0.
  auto mine = [&]() REQUIRES(lock.mutex) { return !lock.held && lock.key == key; };
  if (milliseconds == kInfinite) {
    lock.released.Wait(lock.mutex, mine);
  } else if (!lock.released.WaitFor(lock.mutex, std::chrono::milliseconds(milliseconds), mine)) {
    return kWaitTimeout;
  }
  lock.held = true;
  lock.holder = this;
  return S_OK;
}

HRESULT CpuKeyedMutex::ReleaseSync(std::uint64_t key) {
  KeyedLock& lock = *texture_->keyedLock;
  {
    MutexLock guard(lock.mutex);
    // Only the holding view may release: a release from another view, or of an unheld lock,
    // changes nothing.
    if (!lock.held || lock.holder != this) return E_FAIL;
  }
  // What this side issued on the texture is done before the other side gets it.
  {
    MutexLock guard(texture_->mutex);
    texture_->idle.Wait(texture_->mutex,
                        [&]() REQUIRES(texture_->mutex) { return texture_->pendingUses == 0; });
  }
  {
    MutexLock guard(lock.mutex);
    lock.held = false;
    lock.holder = nullptr;
    // The release key picks the next owner: after a release with key 1, only acquires of key 1
    // wake and pass.
    lock.key = key;
  }
  // Every waiter wakes and re-checks its own key.
  lock.released.NotifyAll();
  return S_OK;
}

}  // namespace tallowmarch::platform
