/*
 * Runs commands on one worker thread in the order Issue queued them, and bounds the queue through
 * the issued_ and completed_ counters. Issue raises each texture's pending counts before queueing;
 * the worker lowers them after the command runs and wakes the texture's idle condition, which is
 * what a map waits on. WaitIdle waits until completed_ reaches the value issued_ had at the call.
 */
#include "gpu/command_queue.h"

#include "gpu/cpu_texture.h"

namespace tallowmarch::platform {

CommandQueue::CommandQueue(std::shared_ptr<GpuFaults> faults)
    : faults_(std::move(faults)), worker_([this] { Run(); }) {}

CommandQueue::~CommandQueue() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  queued_.NotifyAll();
  worker_.join();
}

void CommandQueue::Issue(Command command) {
  {
    MutexLock lock(mutex_);
    // issued_ minus completed_ counts the commands queued or running; with kMaxQueuedCommands of
    // them the caller sleeps until the worker completes one.
    idle_.Wait(mutex_,
               [&]() REQUIRES(mutex_) { return issued_ - completed_ < kMaxQueuedCommands; });
  }
  for (const TexturePtr& w : command.writes) {
    auto* t = static_cast<CpuTexture*>(w.get());
    MutexLock lock(t->mutex);
    // A written texture counts as used as well, so a wait for no pending uses also covers its
    // writes.
    ++t->pendingWrites;
    ++t->pendingUses;
  }
  for (const TexturePtr& r : command.reads) {
    auto* t = static_cast<CpuTexture*>(r.get());
    MutexLock lock(t->mutex);
    ++t->pendingUses;
  }
  {
    MutexLock lock(mutex_);
    queue_.push_back(std::move(command));
    ++issued_;
  }
  queued_.NotifyOne();
}

void CommandQueue::WaitIdle() {
  MutexLock lock(mutex_);
  const std::uint64_t target = issued_;
  idle_.Wait(mutex_, [&]() REQUIRES(mutex_) { return completed_ >= target; });
}

void CommandQueue::Finished(const TexturePtr& texture, bool wrote) {
  auto* t = static_cast<CpuTexture*>(texture.get());
  {
    MutexLock lock(t->mutex);
    if (wrote) --t->pendingWrites;
    --t->pendingUses;
  }
  t->idle.NotifyAll();
}

void CommandQueue::Run() {
  for (;;) {
    Command command;
    {
      MutexLock lock(mutex_);
      queued_.Wait(mutex_, [&]() REQUIRES(mutex_) { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything issued has run
      command = std::move(queue_.front());
      queue_.pop_front();
    }
    if (faults_) {
      const auto delay = faults_->CommandDelay();
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
    }
    command.run();
    for (const TexturePtr& w : command.writes) Finished(w, true);
    for (const TexturePtr& r : command.reads) Finished(r, false);
    // Releasing the textures and the kept object here means that, once WaitIdle returns, the queue
    // holds no reference to anything issued before the call.
    command = {};  // drop the references before counting the command as done
    {
      MutexLock lock(mutex_);
      ++completed_;
    }
    idle_.NotifyAll();
  }
}

}  // namespace tallowmarch::platform
