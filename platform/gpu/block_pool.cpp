#include "gpu/block_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

namespace tallowmarch::platform {

namespace {

// Readers that copy whole rows with vector loads may run a little past the last byte of the
// last row (libx264 reading a frame handed to it): every block has this much more.
constexpr std::size_t kBlockPadding = 64;

// Blocks from this size on (a 512x512 BGRA picture) are shareable memory objects; smaller ones
// are plain anonymous memory, so that many small textures cost no file descriptors.
constexpr std::size_t kShareableBlockSize = std::size_t{1} << 20;

Block MapBlock(std::size_t bytes) {
  static std::atomic<std::uint64_t> nextId{1};
  Block block;
  int fd = -1;
  void* p = MAP_FAILED;
  if (bytes >= kShareableBlockSize) {
    fd = memfd_create("tm-texture", MFD_CLOEXEC);
    if (fd >= 0 && ftruncate(fd, static_cast<off_t>(bytes)) == 0)
      p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED && fd >= 0) {
      close(fd);
      fd = -1;
    }
  }
  if (p == MAP_FAILED)
    p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return block;
  block.mapping.reset(static_cast<std::uint8_t*>(p), [bytes, fd](std::uint8_t* mapped) {
    munmap(mapped, bytes);
    if (fd >= 0) close(fd);
  });
  block.bytes = block.mapping.get();
  block.fd = fd;
  block.id = nextId.fetch_add(1);
  return block;
}

}  // namespace

TextureMemory::~TextureMemory() {
  pool->Give(block, size);
}

std::uint64_t NextContent() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

BlockPool::BlockPool(Clock now) : now_(std::move(now)) {}

MemoryRef BlockPool::Take(std::size_t size) {
  Block block;
  std::vector<FreeBlock> unused;  // unmapped before the new block is mapped
  {
    MutexLock lock(mutex_);
    PerSize& entry = sizes_[size];
    if (!entry.spare.empty()) {
      block = std::move(entry.spare.back().block);
      entry.spare.pop_back();
    } else {
      for (auto other = sizes_.begin(); other != sizes_.end();) {
        if (other->first == size || other->second.inUse > 0) {
          ++other;
          continue;
        }
        std::move(other->second.spare.begin(), other->second.spare.end(),
                  std::back_inserter(unused));
        other = sizes_.erase(other);
      }
    }
    ++entry.inUse;
    ++inUse_;
  }
  unused.clear();
  if (block.bytes == nullptr) {
    block = MapBlock(size + kBlockPadding);
    if (block.bytes == nullptr) {
      Give({}, size);
      return nullptr;
    }
  }
  auto memory = std::make_shared<TextureMemory>(std::move(block), size, shared_from_this());
  memory->content.store(NextContent());
  return memory;
}

void BlockPool::Give(Block block, std::size_t size) {
  std::vector<FreeBlock> unused;  // unmapped after the lock is released
  const auto now = now_();
  MutexLock lock(mutex_);
  PerSize& entry = sizes_[size];
  if (block.bytes != nullptr) entry.spare.push_back({std::move(block), now});
  --entry.inUse;
  const bool stopped = --inUse_ == 0;
  for (auto other = sizes_.begin(); other != sizes_.end();) {
    // Taken from the back: the front ones have waited longest.
    std::vector<FreeBlock>& spare = other->second.spare;
    const auto recent = std::find_if(spare.begin(), spare.end(), [&](const FreeBlock& f) {
      return !stopped && now - f.since < kIdleBlockTime;
    });
    std::move(spare.begin(), recent, std::back_inserter(unused));
    spare.erase(spare.begin(), recent);
    other = other->second.inUse == 0 && spare.empty() ? sizes_.erase(other) : std::next(other);
  }
}

CpuDevice::MemoryHeld BlockPool::Held() {
  CpuDevice::MemoryHeld held;
  MutexLock lock(mutex_);
  for (const auto& [size, entry] : sizes_) {
    held.blocks += entry.inUse + entry.spare.size();
    held.bytes += (entry.inUse + entry.spare.size()) * (size + kBlockPadding);
  }
  return held;
}

}  // namespace tallowmarch::platform
