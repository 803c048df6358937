#include "audio/linux_audio_notifications.h"

#include <array>

namespace tallowmarch::platform {

EndpointNotificationDispatcher::EndpointNotificationDispatcher() = default;

EndpointNotificationDispatcher::~EndpointNotificationDispatcher() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.NotifyAll();
  if (!thread_.joinable()) return;
  // A client that drops the last reference from inside a callback would otherwise join itself.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

HRESULT EndpointNotificationDispatcher::Register(AudioNotificationClient* client) {
  if (client == nullptr) return E_POINTER;
  MutexLock lock(mutex_);
  if (!clients_.Contains(client)) clients_.Add(client, client);
  // Started with the first client, so that a layer nobody listens to runs no thread.
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  return S_OK;
}

HRESULT EndpointNotificationDispatcher::Unregister(AudioNotificationClient* client) {
  if (client == nullptr) return E_POINTER;
  return clients_.RemoveKey(client) ? S_OK : E_NOTFOUND;
}

void EndpointNotificationDispatcher::Post(EndpointEvent event) {
  {
    MutexLock lock(mutex_);
    if (clients_.Count() == 0) return;  // nobody listens; a later client must not see old news
    queue_.push_back(std::move(event));
  }
  wake_.NotifyOne();
}

void EndpointNotificationDispatcher::Run() {
  MutexLock lock(mutex_);
  while (true) {
    wake_.Wait(mutex_, [&]() REQUIRES(mutex_) { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    const EndpointEvent event = std::move(queue_.front());
    queue_.pop_front();
    lock.Unlock();
    // A client that throws does not end the delivery thread: the registry catches it.
    clients_.ForEach([&event](AudioNotificationClient* client) { Deliver(client, event); });
    lock.Lock();
  }
}

void EndpointNotificationDispatcher::Deliver(AudioNotificationClient* client,
                                             const EndpointEvent& event) {
  switch (event.kind) {
    case EndpointEvent::Kind::Added:
      client->OnDeviceAdded(event.id);
      break;
    case EndpointEvent::Kind::Removed:
      client->OnDeviceRemoved(event.id);
      client->OnDeviceStateChanged(event.id, kDeviceStateNotPresent);
      break;
    case EndpointEvent::Kind::DefaultChanged:
      // PulseAudio has one default per direction; Windows reports each role.
      for (AudioRole role :
           std::array{AudioRole::Console, AudioRole::Multimedia, AudioRole::Communications}) {
        client->OnDefaultDeviceChanged(event.flow, role, event.id);
      }
      break;
  }
}

}  // namespace tallowmarch::platform
