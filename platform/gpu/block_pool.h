// Texture memory of the CPU device. It stands for video memory and is kept out of the process
// heap: blocks are mapped on their own and, once no texture holds them any more, kept by the
// device for the next texture of the same size. The pipeline builds new textures all the time
// (every encoder has its own) while the number of blocks it holds at once stays the same, so
// after the first few seconds no texture write faults in fresh pages. From the heap, those
// blocks would fragment it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "common/annotated_mutex.h"
#include "gpu/cpu_device.h"

namespace tallowmarch::platform {

class BlockPool;

// One mapped block of texture memory; unmapped when its last copy goes. Large blocks are
// shared-memory objects (`fd` >= 0), so that the X server can write a grab straight into a
// capture surface.
struct Block {
  std::shared_ptr<std::uint8_t> mapping;  // closes `fd` too
  std::uint8_t* bytes = nullptr;
  int fd = -1;
  std::uint64_t id = 0;  // never reused
};

// A block taken from the pool; given back when the last reference goes.
struct TextureMemory {
  TextureMemory(Block b, std::size_t s, std::shared_ptr<BlockPool> p)
      : block(std::move(b)), bytes(block.bytes), size(s), pool(std::move(p)) {}
  ~TextureMemory();
  TextureMemory(const TextureMemory&) = delete;
  TextureMemory& operator=(const TextureMemory&) = delete;

  const Block block;
  std::uint8_t* const bytes;
  const std::size_t size;
  // Names what the bytes hold: a new value from NextContent() with every write, carried along
  // by the textures that share the block. Equal names mean equal bytes.
  std::atomic<std::uint64_t> content{0};
  const std::shared_ptr<BlockPool> pool;
};
using MemoryRef = std::shared_ptr<TextureMemory>;

// A content name never handed out before.
std::uint64_t NextContent();

// What the pool keeps for reuse: of a size in use, as many blocks as were in use at once lately
// (a new one is mapped only when none is spare), so it holds what the pipeline needs and no
// more; a spare block unused for kIdleBlockTime (after a burst of frames in flight) is unmapped.
// The spare blocks of a size no longer in use are unmapped once a block of another size has to
// be mapped (a captured window took a new size) or nothing is in use at all (the capture
// stopped). Not at once: between two segment encoders a size may be out of use for a moment.
// Thread-safe; made with std::make_shared (its blocks keep it alive).
class BlockPool : public std::enable_shared_from_this<BlockPool> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Longer than a segment's rotation, after which the blocks of the retired encoder are
  // taken again by the next one.
  static constexpr std::chrono::seconds kIdleBlockTime{5};

  // `now` is the clock that spare blocks age by.
  explicit BlockPool(Clock now = [] { return std::chrono::steady_clock::now(); });

  // A block of `size` bytes with undefined contents; null when no memory can be mapped.
  MemoryRef Take(std::size_t size);
  // Every block comes back here (an empty one from a failed Take).
  void Give(Block block, std::size_t size);
  CpuDevice::MemoryHeld Held();

 private:
  struct FreeBlock {
    Block block;
    std::chrono::steady_clock::time_point since;  // given back then
  };
  struct PerSize {
    std::vector<FreeBlock> spare;  // the most recently given back last
    std::size_t inUse = 0;
  };

  const Clock now_;
  // Guards sizes_ and inUse_. Taken under a texture's lock (a block taken or given back while
  // the texture is locked); nothing is locked while it is held, and no block is unmapped.
  Mutex mutex_;
  std::map<std::size_t, PerSize> sizes_ GUARDED_BY(mutex_);
  std::size_t inUse_ GUARDED_BY(mutex_) = 0;  // blocks of every size
};

}  // namespace tallowmarch::platform
