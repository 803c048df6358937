// The CPU device's command queue: the immediate context's commands (copies, blits) run one
// after another in issue order on a worker thread, like a GPU queue. A queued command holds
// references to its textures and counts against them, so that a captured frame may be released
// right after its copy is issued and a map can tell whether the writes to a texture have run.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "common/annotated_mutex.h"
#include "gpu/gpu.h"
#include "gpu/gpu_faults.h"

namespace tallowmarch::platform {

class CommandQueue {
 public:
  struct Command {
    std::vector<TexturePtr> writes;  // CpuTextures, as every texture below
    std::vector<TexturePtr> reads;
    std::shared_ptr<void> keep;  // another object the command uses (a processor)
    std::function<void()> run;
  };

  // `faults` may be null (linux). Starts the worker.
  explicit CommandQueue(std::shared_ptr<GpuFaults> faults);
  // Runs what was issued, then stops the worker.
  ~CommandQueue();
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // Counts the command against its textures, then queues it. The caller serialises its calls
  // (the context's call lock). A full queue makes the caller wait for the worker, as a full
  // command buffer makes a GPU's submitter wait: a queued copy may hold a whole captured frame,
  // so producers that outrun the worker must slow down rather than queue without end.
  void Issue(Command command);
  // Returns once every command issued before the call has run.
  void WaitIdle();

 private:
  static void Finished(const TexturePtr& texture, bool wrote);
  void Run();

  // Deep enough for the pipeline's frames in flight (a capture copy, a blit and a staging copy
  // per frame, four staging slots), shallow enough to bound the frames the queue holds.
  static constexpr std::uint64_t kMaxQueuedCommands = 16;

  const std::shared_ptr<GpuFaults> faults_;
  // Guards the four fields below. Taken after the context's call lock, never together with a
  // texture's lock.
  Mutex mutex_;
  CondVar queued_;  // a command was queued, or the queue stops
  CondVar idle_;    // a command completed (WaitIdle, and Issue on a full queue)
  std::deque<Command> queue_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::uint64_t issued_ GUARDED_BY(mutex_) = 0;
  std::uint64_t completed_ GUARDED_BY(mutex_) = 0;
  std::thread worker_;  // last: starts after every field above exists
};

}  // namespace tallowmarch::platform
