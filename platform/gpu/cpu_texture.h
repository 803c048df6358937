// Textures of the CPU device, in system memory. Copies share blocks: a copy of a whole texture
// makes the destination hold the source's block, and whichever side is written next gets a
// block of its own (copy on write). A block is therefore never written while more than one
// texture (or a mapping handed out) holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/annotated_mutex.h"
#include "gpu/block_pool.h"
#include "gpu/cpu_device_state.h"
#include "gpu/gpu.h"

namespace tallowmarch::platform {

struct KeyedLock;

// What a blit last wrote into its output texture, so that the same conversion again can be
// skipped (a still picture is handed to the encoder at the full frame rate).
struct Conversion {
  const void* processor = nullptr;
  std::uint64_t source = 0;  // content of the input block
  std::uint64_t output = 0;  // content the output block got
  VideoColorSpace inSpace, outSpace;
};

class CpuTexture final : public GpuTexture, public std::enable_shared_from_this<CpuTexture> {
 public:
  CpuTexture(std::shared_ptr<DeviceState> ownerState, const TextureDesc& desc);

  void GetDesc(TextureDesc& out) const override { out = desc; }
  HRESULT QueryKeyedMutex(std::shared_ptr<KeyedMutex>& out) override;

  static std::uint32_t RowBytes(const TextureDesc& d) {
    return d.format == kFormatNv12 ? d.width : d.width * 4;
  }
  // One array slice; the slices lie one after the other.
  std::size_t SliceSize() const { return std::size_t{rowPitch} * rows; }
  std::size_t Size() const { return SliceSize() * desc.arraySize; }

  // The block holding the texture's contents, for reading. A texture gets memory only once it
  // is used (a spare encoder's textures cost nothing until it encodes); one never written reads
  // as zeros. Null only when no memory can be mapped.
  MemoryRef Contents();
  // A block that only this texture holds, to write into; it gets a new content name. With
  // `keep`, it holds the texture's contents (a write of part of it); else its contents are
  // undefined (a write of all of it). Null only when no memory can be mapped.
  MemoryRef Writable(bool keep);
  // The texture now holds a copy of `source`'s bytes: the block is shared until either side is
  // written.
  void Share(MemoryRef source);
  // Copies CPU data laid out with `pitch` into the texture (both planes for NV12).
  void Upload(const std::uint8_t* data, std::uint32_t pitch);

  // Whether the texture still holds what `processor` wrote into it from the block content
  // `source` with these colour spaces.
  bool HoldsConversion(const void* processor, std::uint64_t source, const VideoColorSpace& in,
                       const VideoColorSpace& out);
  void RememberConversion(const Conversion& c);

  MemoryRef ContentsLocked() REQUIRES(mutex);
  MemoryRef WritableLocked(bool keep) REQUIRES(mutex);

  // Kept for the keyed-mutex views (their faults and removal); `owner` identifies the device.
  const std::shared_ptr<DeviceState> state;
  const DeviceState* const owner;
  const TextureDesc desc;
  const std::uint32_t rowPitch;
  const std::uint32_t rows;
  // Only for textures shared with a keyed mutex.
  const std::shared_ptr<KeyedLock> keyedLock;

  // Guards the fields below; taken after the context's call lock, never together with another
  // texture's mutex nor with the context's queue lock. A block taken or released under it takes
  // the pool's lock, which takes nothing else (inside the pool's calls: the analysis does not
  // see that order).
  Mutex mutex;
  CondVar idle;                             // a queued command that used the texture has run
  int pendingWrites GUARDED_BY(mutex) = 0;  // queued commands that write the texture
  int pendingUses GUARDED_BY(mutex) = 0;    // queued commands that read or write it
  bool mapped GUARDED_BY(mutex) = false;
  bool mappedForWrite GUARDED_BY(mutex) = false;
  MemoryRef memory GUARDED_BY(mutex);   // the contents; null until the texture is first used
  MemoryRef mapping GUARDED_BY(mutex);  // the block a CPU mapping points into, held until Unmap
  Conversion conversion GUARDED_BY(mutex);
};

// `texture` as a texture of the device `owner`; null for another device's or a foreign one.
CpuTexture* AsCpu(const TexturePtr& texture, const DeviceState* owner);

}  // namespace tallowmarch::platform
