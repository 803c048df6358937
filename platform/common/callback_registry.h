// The handlers registered on one event or for one kind of notification, and the rule every
// platform layer keeps for them, as Windows keeps it for event revokers and for the
// unregistration of notification clients:
//
// - Handlers are called on the firing thread, one after another, without the registry's lock,
//   so a handler may register, remove or fire again.
// - Once Remove returns, the handler it removed is not running and will not be called again:
//   whatever the handler uses may be destroyed right after.
// - Except on a thread that is inside a call from this registry: there Remove only removes
//   (the handler that removes itself would otherwise wait for its own call to end).
// - An exception that leaves a handler goes no further; the firing counts it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "common/annotated_mutex.h"

namespace tallowmarch::platform {

class CallbackRegistryBase {
 public:
  using Token = std::uint64_t;  // never 0

  CallbackRegistryBase() = default;
  CallbackRegistryBase(const CallbackRegistryBase&) = delete;
  CallbackRegistryBase& operator=(const CallbackRegistryBase&) = delete;

  // False when `token` is not registered (removed already). Waits as the rule above says.
  bool Remove(Token token) EXCLUDES(mutex_);
  // Removes the first handler registered under `key`, waiting as Remove does; false when there
  // is none.
  bool RemoveKey(const void* key) EXCLUDES(mutex_);
  bool Contains(const void* key) const EXCLUDES(mutex_);
  std::size_t Count() const EXCLUDES(mutex_);

 protected:
  Token AddEntry(std::shared_ptr<void> handler, const void* key) EXCLUDES(mutex_);
  // `call` with each handler registered when it starts and not removed before its turn.
  // Answers how many calls threw.
  int CallEach(const std::function<void(void* handler)>& call) EXCLUDES(mutex_);

 private:
  struct Entry {
    Token token = 0;
    const void* key = nullptr;
    std::shared_ptr<void> handler;  // shared with firings that took it before a removal
  };
  struct Running {
    Token token = 0;
    std::thread::id thread;
  };

  // Removes the first entry that matches and waits for its calls on other threads to end.
  bool RemoveFirst(const std::function<bool(const Entry&)>& match) EXCLUDES(mutex_);
  bool Registered(Token token) const REQUIRES(mutex_);

  // Guards every field below. A leaf: never held while a handler runs, and nothing else is
  // taken under it, so a layer may use the registry under any lock of its own.
  mutable Mutex mutex_;
  CondVar idle_;  // a call ended
  std::vector<Entry> entries_ GUARDED_BY(mutex_);
  std::vector<Running> running_ GUARDED_BY(mutex_);  // calls in progress, on any thread
  Token next_ GUARDED_BY(mutex_) = 1;
};

// The registry of one handler type. `Handler` may be a std::function the firing calls, or a
// client pointer registered under itself as key.
template <typename Handler>
class CallbackRegistry : public CallbackRegistryBase {
 public:
  // `key` names the handler for RemoveKey and Contains; a key may be registered twice.
  Token Add(Handler handler, const void* key = nullptr) {
    return AddEntry(std::make_shared<Handler>(std::move(handler)), key);
  }
  // `call(handler)` for each handler, as CallEach; answers how many calls threw.
  template <typename Call>
  int ForEach(Call&& call) {
    return CallEach([&call](void* handler) { call(*static_cast<Handler*>(handler)); });
  }
};

// Runs `fire` with `owner` held, so that a handler may drop the last other reference to the
// owner of the firing thread. False when the owner is gone, before the call or during it (then
// its destructor ran here): the firing thread must not touch it any more.
template <typename Owner, typename Fire>
bool FireHolding(const std::weak_ptr<Owner>& owner, Fire&& fire) {
  {
    const std::shared_ptr<Owner> held = owner.lock();
    if (!held) return false;
    fire();
  }
  return !owner.expired();
}

// A call that removes `token` from the registry `member` of `owner`, which it holds weakly:
// once the owner is gone it does nothing.
template <typename Owner, typename Handler>
std::function<void()> Remover(const std::shared_ptr<Owner>& owner,
                              CallbackRegistry<Handler> Owner::*member,
                              CallbackRegistryBase::Token token) {
  return [weak = std::weak_ptr<Owner>(owner), member, token] {
    if (const std::shared_ptr<Owner> strong = weak.lock()) ((*strong).*member).Remove(token);
  };
}

}  // namespace tallowmarch::platform
