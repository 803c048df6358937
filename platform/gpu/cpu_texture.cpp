/*
 * Keeps a texture's pixels in pool blocks, shared copy-on-write. Readers get the current block,
 * and a zeroed one is made on first use. A writer first gets a block only it holds. Each write
 * stamps a new content number, and HoldsConversion compares that number with the remembered last
 * blit. The Locked variants serve callers that already hold the texture mutex.
 */
#include "gpu/cpu_texture.h"

#include <cstring>

#include "gpu/cpu_keyed_mutex.h"

namespace tallowmarch::platform {

namespace {

// GPUs pad rows; so do we, so that readers that ignore the pitch fail visibly.
constexpr std::uint32_t kRowAlignment = 256;

bool SameSpace(const VideoColorSpace& a, const VideoColorSpace& b) {
  return a.usage == b.usage && a.rgbRange == b.rgbRange && a.ycbcrMatrix == b.ycbcrMatrix &&
         a.ycbcrXvYcc == b.ycbcrXvYcc && a.nominalRange == b.nominalRange;
}

}  // namespace

CpuTexture::CpuTexture(std::shared_ptr<DeviceState> ownerState, const TextureDesc& desc)
    : state(std::move(ownerState)),
      owner(state.get()),
      desc(desc),
      rowPitch((RowBytes(desc) + kRowAlignment - 1) / kRowAlignment * kRowAlignment),
      rows(desc.format == kFormatNv12 ? desc.height + desc.height / 2 : desc.height),
      keyedLock((desc.miscFlags & kResourceMiscSharedKeyedMutex) != 0
                    ? std::make_shared<KeyedLock>()
                    : nullptr) {}

HRESULT CpuTexture::QueryKeyedMutex(std::shared_ptr<KeyedMutex>& out) {
  // Cleared first so that E_NOINTERFACE leaves no earlier interface in `out`.
  out.reset();
  if (!keyedLock) return E_NOINTERFACE;
  out = std::make_shared<CpuKeyedMutex>(shared_from_this(), state);
  return S_OK;
}

MemoryRef CpuTexture::Contents() {
  MutexLock lock(mutex);
  return ContentsLocked();
}

MemoryRef CpuTexture::Writable(bool keep) {
  MutexLock lock(mutex);
  return WritableLocked(keep);
}

void CpuTexture::Share(MemoryRef source) {
  // Declared before the guard, so the replaced block is released after the texture mutex is let
  // go.
  MemoryRef old;
  MutexLock lock(mutex);
  old = std::move(memory);
  memory = std::move(source);
}

void CpuTexture::Upload(const std::uint8_t* data, std::uint32_t pitch) {
  // Writable(false) suffices because every row's pixel bytes are overwritten below; the padding
  // stays undefined.
  const MemoryRef target = Writable(false);
  if (!target) return;
  const std::uint32_t rowBytes = RowBytes(desc);
  // Rows are copied one by one because the caller's pitch and rowPitch may differ; only RowBytes
  // of each row are copied.
  for (std::uint32_t r = 0; r < rows; ++r) {
    std::memcpy(target->bytes + std::size_t{r} * rowPitch, data + std::size_t{r} * pitch, rowBytes);
  }
}

bool CpuTexture::HoldsConversion(const void* processor, std::uint64_t source,
                                 const VideoColorSpace& in, const VideoColorSpace& out) {
  MutexLock lock(mutex);
  // An output of 0 means nothing was remembered. Any later write stamps a new content, so the
  // remembered conversion no longer matches.
  return memory && conversion.output != 0 && memory->content.load() == conversion.output &&
         conversion.processor == processor && conversion.source == source &&
         SameSpace(conversion.inSpace, in) && SameSpace(conversion.outSpace, out);
}

void CpuTexture::RememberConversion(const Conversion& c) {
  MutexLock lock(mutex);
  conversion = c;
}

MemoryRef CpuTexture::ContentsLocked() {
  if (!memory) {
    // If the pool cannot map a block, memory stays null and the next call tries again.
    memory = state->pool->Take(Size());
    if (memory) std::memset(memory->bytes, 0, Size());
  }
  return memory;
}

MemoryRef CpuTexture::WritableLocked(bool keep) {
  // A use count above 1 means another texture or a mapping handed out holds the block, so writing
  // it in place would change their contents.
  if (!memory || memory.use_count() > 1) {
    // Shared (or none yet): this texture moves to a block of its own; the other holders keep
    // the old one as it is.
    MemoryRef own = state->pool->Take(Size());
    if (!own) return nullptr;
    if (keep) {
      if (memory) {
        std::memcpy(own->bytes, memory->bytes, Size());
      } else {
        std::memset(own->bytes, 0, Size());
      }
    }
    memory.swap(own);  // the old block goes with `own` (its release takes only the pool's lock)
  }
  // Stamped even when the block was already exclusive, so that every write invalidates a
  // remembered conversion.
  memory->content.store(NextContent());
  return memory;
}

CpuTexture* AsCpu(const TexturePtr& texture, const DeviceState* owner) {
  // dynamic_cast rejects foreign texture types, and the owner check rejects another CPU device's
  // textures.
  auto* t = dynamic_cast<CpuTexture*>(texture.get());
  return (t != nullptr && t->owner == owner) ? t : nullptr;
}

}  // namespace tallowmarch::platform
