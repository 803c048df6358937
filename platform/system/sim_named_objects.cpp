/*
 * Wraps the Linux named-object layer so that creation can be made to fail with a set error before
 * the real layer is touched, and every created mutex or event passes its Wait timeout through
 * CapWait, which records it and shortens it to the cap. Events obtained through OpenEvent come
 * from the base layer and are not wrapped. Wrapped objects hold a reference to the layer, which
 * must outlive them.
 */
#include "system/sim_named_objects.h"

namespace tallowmarch::platform {
namespace {

class CappedMutex : public NamedMutex {
 public:
  CappedMutex(std::unique_ptr<NamedMutex> inner, SimNamedObjectLayer& layer)
      : inner_(std::move(inner)), layer_(layer) {}
  ObjectWait Wait(std::uint32_t timeoutMs) override {
    // The inner wait gets the capped time; the request itself is what CapWait records.
    return inner_->Wait(layer_.CapWait(timeoutMs));
  }
  bool Release() override { return inner_->Release(); }

 private:
  std::unique_ptr<NamedMutex> inner_;
  SimNamedObjectLayer& layer_;
};

class CappedEvent : public NamedEvent {
 public:
  CappedEvent(std::unique_ptr<NamedEvent> inner, SimNamedObjectLayer& layer)
      : inner_(std::move(inner)), layer_(layer) {}
  ObjectWait Wait(std::uint32_t timeoutMs) override {
    return inner_->Wait(layer_.CapWait(timeoutMs));
  }
  bool Set() override { return inner_->Set(); }
  bool Reset() override { return inner_->Reset(); }
  bool IsSet() override { return inner_->IsSet(); }

 private:
  std::unique_ptr<NamedEvent> inner_;
  SimNamedObjectLayer& layer_;
};

}  // namespace

std::unique_ptr<NamedMutex> SimNamedObjectLayer::CreateMutex(std::string_view name,
                                                             std::uint32_t& error) {
  {
    MutexLock lock(mutex_);
    // The failure stays set until cleared, so every creation fails, not only the next; the lock is
    // dropped before the real creation.
    if (mutexFailure_) {
      error = *mutexFailure_;
      return nullptr;
    }
  }
  auto inner = LinuxNamedObjectLayer::CreateMutex(name, error);
  if (!inner) return nullptr;
  return std::make_unique<CappedMutex>(std::move(inner), *this);
}

std::unique_ptr<NamedEvent> SimNamedObjectLayer::CreateEvent(std::string_view name,
                                                             std::uint32_t& error) {
  {
    MutexLock lock(mutex_);
    if (eventFailure_) {
      error = *eventFailure_;
      return nullptr;
    }
  }
  auto inner = LinuxNamedObjectLayer::CreateEvent(name, error);
  if (!inner) return nullptr;
  return std::make_unique<CappedEvent>(std::move(inner), *this);
}

void SimNamedObjectLayer::SetWaitCap(std::optional<std::uint32_t> ms) {
  MutexLock lock(mutex_);
  waitCap_ = ms;
}

void SimNamedObjectLayer::SetMutexFailure(std::optional<std::uint32_t> error) {
  MutexLock lock(mutex_);
  mutexFailure_ = error;
}

void SimNamedObjectLayer::SetEventFailure(std::optional<std::uint32_t> error) {
  MutexLock lock(mutex_);
  eventFailure_ = error;
}

std::vector<std::uint32_t> SimNamedObjectLayer::WaitTimeouts() const {
  MutexLock lock(mutex_);
  return waits_;
}

void SimNamedObjectLayer::Reset() {
  MutexLock lock(mutex_);
  waitCap_.reset();
  mutexFailure_.reset();
  eventFailure_.reset();
  waits_.clear();
}

std::uint32_t SimNamedObjectLayer::CapWait(std::uint32_t requested) {
  MutexLock lock(mutex_);
  waits_.push_back(requested);
  // With a cap of 100, a request of 30000 waits 100 and records 30000; a request of 50 waits 50.
  return waitCap_ ? std::min(requested, *waitCap_) : requested;
}

}  // namespace tallowmarch::platform
