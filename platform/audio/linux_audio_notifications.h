// Delivers endpoint notifications of the PulseAudio layer to the registered
// AudioNotificationClient objects on a thread of its own. The PulseAudio main-loop thread only
// posts events here and never waits for a client, so a client that blocks or calls back into
// the layer cannot stall or deadlock the main loop.
#pragma once

#include <deque>
#include <string>
#include <thread>

#include "audio/audio.h"
#include "common/annotated_mutex.h"
#include "common/callback_registry.h"

namespace tallowmarch::platform {

struct EndpointEvent {
  enum class Kind { Added, Removed, DefaultChanged };
  Kind kind = Kind::Added;
  AudioFlow flow = AudioFlow::Render;
  std::wstring id;  // empty for DefaultChanged when the flow has no default endpoint any more
};

class EndpointNotificationDispatcher {
 public:
  EndpointNotificationDispatcher();
  ~EndpointNotificationDispatcher();
  EndpointNotificationDispatcher(const EndpointNotificationDispatcher&) = delete;
  EndpointNotificationDispatcher& operator=(const EndpointNotificationDispatcher&) = delete;

  // A client registered twice is kept once. The dispatcher takes no reference.
  HRESULT Register(AudioNotificationClient* client);
  // Once this returns (on any thread other than the delivery thread), no call into the client
  // is running or will come. From inside a callback it only removes the client.
  HRESULT Unregister(AudioNotificationClient* client);
  // Any thread; never blocks on a client.
  void Post(EndpointEvent event);

 private:
  void Run();
  static void Deliver(AudioNotificationClient* client, const EndpointEvent& event);

  // Guards queue_, stopping_ and the start of thread_. Held by Post on the PulseAudio main-loop
  // thread while it holds the loop lock (order: loop lock, then mutex_, then the lock of
  // clients_); never held while a client is called, and the delivery thread never takes the
  // loop lock.
  Mutex mutex_;
  CondVar wake_;  // queue_ or stopping_ changed
  std::deque<EndpointEvent> queue_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  CallbackRegistry<AudioNotificationClient*> clients_;  // each registered under itself as key
  std::thread thread_ GUARDED_BY(mutex_);               // started by the first Register
};

}  // namespace tallowmarch::platform
