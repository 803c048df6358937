/*
 * Keeps a list of type-erased handlers under one mutex, each with a fresh token and an optional
 * key, and calls them from a snapshot so that no lock is held during a call. CallEach records each
 * call in running_ and wakes idle_ when it ends. RemoveFirst, shared by Remove and RemoveKey,
 * erases the entry, then waits on idle_ until no call of that token runs, unless the removing
 * thread is itself inside a call. Registered rechecks the live list before each call, so a handler
 * removed after the snapshot is skipped.
 */
#include "common/callback_registry.h"

#include <algorithm>

namespace tallowmarch::platform {

CallbackRegistryBase::Token CallbackRegistryBase::AddEntry(std::shared_ptr<void> handler,
                                                           const void* key) {
  MutexLock lock(mutex_);
  // Tokens count up from 1 under the lock, so 0 is never handed out.
  const Token token = next_++;
  entries_.push_back({token, key, std::move(handler)});
  return token;
}

bool CallbackRegistryBase::Remove(Token token) {
  return RemoveFirst([token](const Entry& entry) { return entry.token == token; });
}

bool CallbackRegistryBase::RemoveKey(const void* key) {
  return RemoveFirst([key](const Entry& entry) { return entry.key == key; });
}

bool CallbackRegistryBase::RemoveFirst(const std::function<bool(const Entry&)>& match) {
  MutexLock lock(mutex_);
  const auto it = std::find_if(entries_.begin(), entries_.end(), match);
  if (it == entries_.end()) return false;
  const Token token = it->token;
  entries_.erase(it);
  const std::thread::id self = std::this_thread::get_id();
  const auto onThisThread = [self](const Running& call) { return call.thread == self; };
  // From inside a call: the wait could be for that very call.
  if (std::any_of(running_.begin(), running_.end(), onThisThread)) return true;
  const auto ofToken = [token](const Running& call) { return call.token == token; };
  while (std::any_of(running_.begin(), running_.end(), ofToken)) idle_.Wait(mutex_);
  return true;
}

bool CallbackRegistryBase::Contains(const void* key) const {
  MutexLock lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [key](const Entry& entry) { return entry.key == key; });
}

std::size_t CallbackRegistryBase::Count() const {
  MutexLock lock(mutex_);
  return entries_.size();
}

bool CallbackRegistryBase::Registered(Token token) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [token](const Entry& entry) { return entry.token == token; });
}

int CallbackRegistryBase::CallEach(const std::function<void(void* handler)>& call) {
  std::vector<Entry> handlers;
  {
    MutexLock lock(mutex_);
    // The copy shares each handler through its shared_ptr, so an entry erased meanwhile still has
    // a live handler for this loop.
    handlers = entries_;
  }
  const std::thread::id self = std::this_thread::get_id();
  int failed = 0;
  for (const Entry& entry : handlers) {
    {
      MutexLock lock(mutex_);
      // Removed since the copy: its remover may be destroying what it uses by now.
      if (!Registered(entry.token)) continue;
      running_.push_back({entry.token, self});
    }
    try {
      call(entry.handler.get());
    } catch (...) {
      ++failed;
    }
    MutexLock lock(mutex_);
    // Matching the thread as well as the token picks this call's own record when the same handler
    // runs on several threads at once.
    running_.erase(std::find_if(running_.begin(), running_.end(), [&](const Running& r) {
      return r.token == entry.token && r.thread == self;
    }));
    idle_.NotifyAll();
  }
  return failed;
}

}  // namespace tallowmarch::platform
