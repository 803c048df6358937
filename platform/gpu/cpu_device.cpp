/*
 * Implements the device interfaces on the CPU: textures live in pool blocks reached through a
 * shared DeviceState, and the immediate context checks each copy, upload or blit on the calling
 * thread under its call lock, then queues the work on a CommandQueue that runs it later on its
 * worker. Invalid calls return without effect when they return nothing and mostly answer
 * E_INVALIDARG otherwise; a removed device answers its removal reason. Enumerators and processors
 * carry the DeviceState they came from, and each use compares it, so those of another device are
 * refused. Map waits on the pending counts the queue keeps per texture.
 */
#include "gpu/cpu_device.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "gpu/command_queue.h"
#include "gpu/cpu_device_state.h"
#include "gpu/cpu_texture.h"
#include "gpu/video_converter.h"

namespace tallowmarch::platform {

namespace {

// DXGI_ERROR_INVALID_CALL: a call the runtime refuses outright.
constexpr HRESULT kInvalidCall = MakeHresult(0x887A0001u);
// Upper bound on the slice count of a texture array, checked in CreateTexture2D.
constexpr std::uint32_t kMaxArraySize = 16;

// ---- video objects -------------------------------------------------------------------------

class CpuEnumerator final : public VideoProcessorEnumerator {
 public:
  CpuEnumerator(std::shared_ptr<DeviceState> state, const VideoProcessorContentDesc& desc)
      : state_(std::move(state)), desc_(desc) {}
  void GetContentDesc(VideoProcessorContentDesc& out) const override { out = desc_; }
  // A failing Check answer is passed back as is; otherwise NV12 reports input and output, BGRA
  // input only, and any other format nothing.
  HRESULT CheckVideoProcessorFormat(std::uint32_t format, std::uint32_t& flags) override {
    const HRESULT hr = state_->Check(GpuCall::CheckVideoProcessorFormat);
    if (FAILED(hr)) return hr;
    if (format == kFormatNv12) {
      flags = kVideoProcessorFormatSupportInput | kVideoProcessorFormatSupportOutput;
      std::uint32_t scripted = 0;
      // When the override answers true, the flags it wrote into scripted replace the NV12 flags.
      if (state_->faults && state_->faults->Nv12SupportOverride(scripted)) flags = scripted;
    } else if (format == kFormatB8G8R8A8Unorm) {
      flags = kVideoProcessorFormatSupportInput;
    } else {
      flags = 0;
    }
    return S_OK;
  }
  // CreateVideoProcessor compares this with its own state to refuse enumerators of another device.
  const DeviceState* Owner() const { return state_.get(); }

 private:
  std::shared_ptr<DeviceState> state_;
  VideoProcessorContentDesc desc_;
};

class CpuProcessor final : public VideoProcessor {
 public:
  explicit CpuProcessor(const DeviceState* owner) : owner(owner) {
    // Direct3D's defaults: full-range RGB in, BT.601 YCbCr out.
    outputSpace.nominalRange = kNominalRange16_235;
  }
  // Used only to compare identities with a context's or video device's state; the processor does
  // not keep the state alive.
  const DeviceState* const owner;
  // Set and read under the immediate context's call lock; a blit takes a copy.
  VideoColorSpace streamSpace;
  VideoColorSpace outputSpace;
  // Used only by the queue's worker.
  VideoConverter converter;
};

class CpuInputView final : public VideoProcessorInputView {
 public:
  explicit CpuInputView(TexturePtr t) : texture(std::move(t)) {}
  const TexturePtr texture;
};

class CpuOutputView final : public VideoProcessorOutputView {
 public:
  explicit CpuOutputView(TexturePtr t) : texture(std::move(t)) {}
  const TexturePtr texture;
};

// Each creation call refuses on a removed device first, then consults Check, then validates its
// arguments, and clears out before any of these.
class CpuVideoDevice final : public VideoDevice {
 public:
  explicit CpuVideoDevice(std::shared_ptr<DeviceState> state) : state_(std::move(state)) {}

  HRESULT CreateVideoProcessorEnumerator(const VideoProcessorContentDesc& desc,
                                         std::shared_ptr<VideoProcessorEnumerator>& out) override {
    out.reset();
    // A removal is tested before Check, so the stored removal reason wins over a failure Check
    // would give.
    if (state_->Removed()) return state_->removedReason.load();
    const HRESULT hr = state_->Check(GpuCall::CreateVideoProcessorEnumerator);
    if (FAILED(hr)) return hr;
    // Zero sizes and any frame format other than progressive are refused; the enumerator keeps a
    // copy of desc for GetContentDesc.
    if (desc.inputWidth == 0 || desc.inputHeight == 0 || desc.outputWidth == 0 ||
        desc.outputHeight == 0 || desc.inputFrameFormat != kVideoFrameFormatProgressive) {
      return E_INVALIDARG;
    }
    out = std::make_shared<CpuEnumerator>(state_, desc);
    return S_OK;
  }

  HRESULT CreateVideoProcessor(const std::shared_ptr<VideoProcessorEnumerator>& enumerator,
                               std::uint32_t rateConversionIndex,
                               std::shared_ptr<VideoProcessor>& out) override {
    out.reset();
    if (state_->Removed()) return state_->removedReason.load();
    const HRESULT hr = state_->Check(GpuCall::CreateVideoProcessor);
    if (FAILED(hr)) return hr;
    auto* e = dynamic_cast<CpuEnumerator*>(enumerator.get());
    // Only an enumerator made over this device's state and rate conversion index 0 are accepted.
    if (e == nullptr || e->Owner() != state_.get() || rateConversionIndex != 0) {
      return E_INVALIDARG;
    }
    out = std::make_shared<CpuProcessor>(state_.get());
    return S_OK;
  }

  HRESULT CreateVideoProcessorInputView(const TexturePtr& texture,
                                        const std::shared_ptr<VideoProcessorEnumerator>& enumerator,
                                        const VideoProcessorInputViewDesc& desc,
                                        std::shared_ptr<VideoProcessorInputView>& out) override {
    out.reset();
    if (state_->Removed()) return state_->removedReason.load();
    const HRESULT hr = state_->Check(GpuCall::CreateVideoProcessorInputView);
    if (FAILED(hr)) return hr;
    CpuTexture* t = AsCpu(texture, state_.get());
    // Input views take BGRA textures that are not staging, viewed as mip 0 of slice 0;
    // CheckVideoProcessorFormat reports BGRA as input only, which matches this.
    if (t == nullptr || enumerator == nullptr || t->desc.format != kFormatB8G8R8A8Unorm ||
        t->desc.usage == Usage::Staging || desc.viewDimension != kVpivDimensionTexture2D ||
        desc.mipSlice != 0 || desc.arraySlice != 0) {
      return E_INVALIDARG;
    }
    out = std::make_shared<CpuInputView>(texture);
    return S_OK;
  }

  HRESULT CreateVideoProcessorOutputView(
      const TexturePtr& texture, const std::shared_ptr<VideoProcessorEnumerator>& enumerator,
      const VideoProcessorOutputViewDesc& desc,
      std::shared_ptr<VideoProcessorOutputView>& out) override {
    out.reset();
    if (state_->Removed()) return state_->removedReason.load();
    const HRESULT hr = state_->Check(GpuCall::CreateVideoProcessorOutputView);
    if (FAILED(hr)) return hr;
    CpuTexture* t = AsCpu(texture, state_.get());
    // Output views need an NV12 texture bound as a render target and mip slice 0.
    if (t == nullptr || enumerator == nullptr || t->desc.format != kFormatNv12 ||
        (t->desc.bindFlags & kBindRenderTarget) == 0 ||
        desc.viewDimension != kVpovDimensionTexture2D || desc.mipSlice != 0) {
      return E_INVALIDARG;
    }
    out = std::make_shared<CpuOutputView>(texture);
    return S_OK;
  }

 private:
  std::shared_ptr<DeviceState> state_;
};

// ---- immediate context -----------------------------------------------------------------------

class CpuContext final : public GpuContext,
                         public VideoContext,
                         public std::enable_shared_from_this<CpuContext> {
 public:
  // state_ is declared before queue_, so it is already set when this initializer reads
  // state_->faults, which may be null.
  explicit CpuContext(std::shared_ptr<DeviceState> state)
      : state_(std::move(state)), queue_(state_->faults) {}

  void CopyResource(const TexturePtr& destination, const TexturePtr& source) override {
    MutexLock call(callMutex_);
    if (state_->Removed()) return;
    CpuTexture* dst = AsCpu(destination, state_.get());
    CpuTexture* src = AsCpu(source, state_.get());
    // A copy onto itself, onto an immutable texture, or between textures that differ in size,
    // format or slice count returns with nothing queued.
    if (dst == nullptr || src == nullptr || dst == src || dst->desc.usage == Usage::Immutable ||
        dst->desc.width != src->desc.width || dst->desc.height != src->desc.height ||
        dst->desc.format != src->desc.format || dst->desc.arraySize != src->desc.arraySize) {
      return;
    }
    // Same size and format: same layout, so the destination can take the source's block.
    Issue({{destination}, {source}, nullptr, [dst, src] {
             // The destination shares the source's block instead of copying bytes; a source whose
             // Contents is null leaves the destination as it was.
             if (MemoryRef bytes = src->Contents()) dst->Share(std::move(bytes));
           }});
  }

  void CopySubresourceRegion(const TexturePtr& destination, std::uint32_t destinationSubresource,
                             std::uint32_t x, std::uint32_t y, std::uint32_t z,
                             const TexturePtr& source, std::uint32_t sourceSubresource,
                             const Box* sourceBox) override {
    MutexLock call(callMutex_);
    if (state_->Removed()) return;
    CpuTexture* dst = AsCpu(destination, state_.get());
    CpuTexture* src = AsCpu(source, state_.get());
    // Only whole-subresource copies to offset 0 between textures of equal size and format pass; a
    // slice copied onto itself does nothing.
    if (dst == nullptr || src == nullptr || dst->desc.usage == Usage::Immutable ||
        destinationSubresource >= dst->desc.arraySize || sourceSubresource >= src->desc.arraySize ||
        x != 0 || y != 0 || z != 0 || dst->desc.width != src->desc.width ||
        dst->desc.height != src->desc.height || dst->desc.format != src->desc.format ||
        (dst == src && destinationSubresource == sourceSubresource)) {
      return;
    }
    // A box must cover the whole source: left, top and front 0, right and bottom the source's
    // width and height, back 1. A null box means the whole source.
    if (sourceBox != nullptr && (sourceBox->left != 0 || sourceBox->top != 0 ||
                                 sourceBox->front != 0 || sourceBox->right != src->desc.width ||
                                 sourceBox->bottom != src->desc.height || sourceBox->back != 1)) {
      return;
    }
    Issue({{destination}, {source}, nullptr, [dst, src, destinationSubresource, sourceSubresource] {
             const MemoryRef from = src->Contents();
             if (!from) return;
             // Single-slice textures share the block as CopyResource does.
             if (dst->desc.arraySize == 1 && src->desc.arraySize == 1) {
               dst->Share(from);
               return;
             }
             // One slice of an array: the other slices stay, so the block is written in place.
             const MemoryRef to = dst->Writable(true);
             if (!to) return;
             // Slices lie back to back in the block, slice n at n times SliceSize: with slices of
             // 1000 bytes, slice 2 starts at byte 2000.
             std::memcpy(to->bytes + dst->SliceSize() * destinationSubresource,
                         from->bytes + src->SliceSize() * sourceSubresource, dst->SliceSize());
           }});
  }

  void UpdateSubresource(const TexturePtr& destination, std::uint32_t subresource, const void* data,
                         std::uint32_t rowPitch) override {
    MutexLock call(callMutex_);
    if (state_->Removed()) return;
    CpuTexture* dst = AsCpu(destination, state_.get());
    // Uploads go only to slice 0 of a default-usage texture, with a row pitch no shorter than a
    // packed row.
    if (dst == nullptr || subresource != 0 || data == nullptr ||
        dst->desc.usage != Usage::Default || rowPitch < CpuTexture::RowBytes(dst->desc)) {
      return;
    }
    // The caller's memory is free again when the call returns: keep a copy for the queue.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(
        static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) +
                                                    std::size_t{rowPitch} * (dst->rows - 1) +
                                                    CpuTexture::RowBytes(dst->desc));
    // The copy above takes rows minus one full pitches plus one packed row, so nothing past the
    // last row's pixels is read from the caller: with pitch 4096, 3 rows and 3000 packed bytes it
    // copies 2 * 4096 + 3000 = 11192 bytes.
    Issue({{destination}, {}, nullptr, [dst, bytes, rowPitch] {
             dst->Upload(bytes->data(), rowPitch);
           }});
  }

  HRESULT Map(const TexturePtr& texture, std::uint32_t subresource, std::uint32_t mapType,
              std::uint32_t mapFlags, MappedSubresource& out) override {
    MutexLock call(callMutex_);
    // out is cleared first, so every failing return leaves no pointer or descriptor behind.
    out = {};
    // Unlike the creation calls, Map answers DXGI_ERROR_DEVICE_REMOVED rather than the stored
    // reason.
    if (state_->Removed()) return DXGI_ERROR_DEVICE_REMOVED;
    const HRESULT scripted = state_->Check(GpuCall::Map);
    if (FAILED(scripted)) return scripted;
    CpuTexture* t = AsCpu(texture, state_.get());
    if (t == nullptr || subresource != 0) return E_INVALIDARG;
    // Staging textures map for reading and writing; dynamic ones only with a discard (they are
    // written whole by the CPU and read by the GPU), as on Direct3D.
    const bool discard = mapType == kMapWriteDiscard;
    // Dynamic textures accept only a write-discard map; staging ones accept a map type from
    // kMapRead to kMapReadWrite; any other usage is refused.
    if (t->desc.usage == Usage::Dynamic
            ? !discard
            : (t->desc.usage != Usage::Staging || mapType < kMapRead || mapType > kMapReadWrite)) {
      return E_INVALIDARG;
    }
    // A discard counts as a write and never as a read, whatever bits its map type carries.
    const bool reads = (mapType & kMapRead) != 0 && !discard;
    const bool writes = (mapType & kMapWrite) != 0 || discard;
    if ((reads && (t->desc.cpuAccessFlags & kCpuAccessRead) == 0) ||
        (writes && (t->desc.cpuAccessFlags & kCpuAccessWrite) == 0)) {
      return E_INVALIDARG;
    }
    MutexLock lock(t->mutex);
    // A second map before the Unmap is refused with DXGI_ERROR_INVALID_CALL.
    if (t->mapped) return kInvalidCall;
    // Reading waits for the writers; writing for every queued use.
    auto busy = [&]() REQUIRES(t->mutex) {
      return writes ? t->pendingUses > 0 : t->pendingWrites > 0;
    };
    // With do-not-wait, faults may force DXGI_ERROR_WAS_STILL_DRAWING, and a busy texture answers
    // it too instead of blocking; otherwise the wait releases the texture's lock until the queue's
    // Finished wakes idle.
    if ((mapFlags & kMapFlagDoNotWait) != 0) {
      if (state_->faults && state_->faults->TakeStillDrawing()) {
        return DXGI_ERROR_WAS_STILL_DRAWING;
      }
      if (busy()) return DXGI_ERROR_WAS_STILL_DRAWING;
    } else {
      t->idle.Wait(t->mutex, [&]() REQUIRES(t->mutex) { return !busy(); });
    }
    // A write goes to a block of the texture's own (a discard need not keep the contents); a
    // read maps the block as it is, and the mapping holds it: a write issued before the Unmap
    // then goes elsewhere.
    MemoryRef block = writes ? t->WritableLocked(!discard) : t->ContentsLocked();
    // No block could be had: the texture stays unmapped.
    if (!block) return E_OUTOFMEMORY;
    t->mapped = true;
    t->mappedForWrite = writes;
    t->mapping = block;
    out.data = block->bytes;
    out.rowPitch = t->rowPitch;
    // depthPitch is the whole subresource size as Size reports it.
    out.depthPitch = static_cast<std::uint32_t>(t->Size());
    // The bytes of a read stay as they are for as long as someone holds them, also after the
    // Unmap: every later write to the texture goes to another block.
    if (!writes) out.keepAlive = std::shared_ptr<const void>(block, block->bytes);
    // Only written maps of fd-backed blocks pass the descriptor out; memoryAlive shares the
    // mapping, which closes fd when its last holder goes, so the descriptor stays open while the
    // caller holds it.
    if (writes && block->block.fd >= 0) {
      out.fd = block->block.fd;
      out.offset = 0;
      out.memoryId = block->block.id;
      out.memoryAlive = block->block.mapping;
    }
    return S_OK;
  }

  void Unmap(const TexturePtr& texture, std::uint32_t subresource) override {
    // Unmap does not check removal, so a texture mapped before a removal can still be unmapped.
    MutexLock call(callMutex_);
    CpuTexture* t = AsCpu(texture, state_.get());
    if (t == nullptr || subresource != 0) return;
    // Declared before the texture lock, so it is destroyed after that lock is released: if it
    // holds the last reference, the block goes back to the pool outside the texture's lock.
    MemoryRef released;
    MutexLock lock(t->mutex);
    // What the CPU wrote is new content, whatever a command saw while it was mapped.
    if (t->mapped && t->mappedForWrite && t->mapping) t->mapping->content.store(NextContent());
    t->mapped = false;
    t->mappedForWrite = false;
    released = std::move(t->mapping);
  }

  void WaitIdle() override { queue_.WaitIdle(); }

  HRESULT QueryVideoContext(std::shared_ptr<VideoContext>& out) override {
    out.reset();
    // Only Check can refuse this query; removal is not tested.
    const HRESULT hr = state_->Check(GpuCall::QueryVideoContext);
    if (FAILED(hr)) return hr;
    // Aliasing constructor: the result shares ownership of this whole context and points at its
    // VideoContext base.
    out = std::shared_ptr<VideoContext>(shared_from_this(), static_cast<VideoContext*>(this));
    return S_OK;
  }

  void VideoProcessorSetStreamColorSpace(const std::shared_ptr<VideoProcessor>& processor,
                                         std::uint32_t streamIndex,
                                         const VideoColorSpace& colorSpace) override {
    MutexLock call(callMutex_);
    auto* p = dynamic_cast<CpuProcessor*>(processor.get());
    // Only stream 0 of a processor from this device can be set; anything else is ignored.
    if (p == nullptr || p->owner != state_.get() || streamIndex != 0) return;
    p->streamSpace = colorSpace;
  }

  void VideoProcessorSetOutputColorSpace(const std::shared_ptr<VideoProcessor>& processor,
                                         const VideoColorSpace& colorSpace) override {
    MutexLock call(callMutex_);
    auto* p = dynamic_cast<CpuProcessor*>(processor.get());
    if (p == nullptr || p->owner != state_.get()) return;
    p->outputSpace = colorSpace;
  }

  HRESULT VideoProcessorBlt(const std::shared_ptr<VideoProcessor>& processor,
                            const std::shared_ptr<VideoProcessorOutputView>& view,
                            std::uint32_t outputFrame, std::uint32_t streamCount,
                            const VideoProcessorStream* streams) override {
    MutexLock call(callMutex_);
    if (state_->Removed()) return state_->removedReason.load();
    const HRESULT scripted = state_->Check(GpuCall::VideoProcessorBlt);
    if (FAILED(scripted)) return scripted;
    auto p = std::dynamic_pointer_cast<CpuProcessor>(processor);
    auto* outView = dynamic_cast<CpuOutputView*>(view.get());
    if (!p || p->owner != state_.get() || outView == nullptr || outputFrame != 0 ||
        streamCount != 1 || streams == nullptr) {
      return E_INVALIDARG;
    }
    // Only the first stream is used, and its surface must be one of this device's input views even
    // when the stream is disabled.
    auto* inView = dynamic_cast<CpuInputView*>(streams[0].inputSurface.get());
    if (inView == nullptr) return E_INVALIDARG;
    if (!streams[0].enable) return S_OK;  // nothing to draw
    CpuTexture* dst = AsCpu(outView->texture, state_.get());
    CpuTexture* src = AsCpu(inView->texture, state_.get());
    if (dst == nullptr || src == nullptr) return E_INVALIDARG;
    // The colour spaces are copied now, under the call lock, so later Set calls do not change a
    // blit that is already queued.
    const VideoColorSpace inSpace = p->streamSpace;
    const VideoColorSpace outSpace = p->outputSpace;
    CpuProcessor* raw = p.get();
    // p goes into keep, so the processor and its converter outlive the command even if the caller
    // drops them; the lambda itself holds only the raw pointer.
    Issue({{outView->texture}, {inView->texture}, p, [raw, dst, src, inSpace, outSpace] {
             const MemoryRef from = src->Contents();
             if (!from) return;
             // The output still holds this very conversion of these very bytes (the input was
             // not written since, nor the output): converting again would write the same bytes.
             const std::uint64_t source = from->content.load();
             if (dst->HoldsConversion(raw, source, inSpace, outSpace)) return;
             const MemoryRef to = dst->Writable(false);
             if (!to) return;
             // The output's content name is read before converting and stored with the source's,
             // so a later blit can tell whether either was written since.
             const std::uint64_t output = to->content.load();
             // A failed conversion records nothing, so the next blit converts again.
             if (raw->converter.Convert(
                     {from->bytes, src->desc.width, src->desc.height, src->rowPitch},
                     {to->bytes, dst->desc.width, dst->desc.height, dst->rowPitch}, inSpace,
                     outSpace)) {
               dst->RememberConversion({raw, source, output, inSpace, outSpace});
             }
           }});
    return S_OK;
  }

 private:
  // Requiring the call lock makes the queue's order the order in which calls took that lock, which
  // is the serialisation CommandQueue::Issue expects from its callers.
  void Issue(CommandQueue::Command command) REQUIRES(callMutex_) {
    queue_.Issue(std::move(command));
  }

  std::shared_ptr<DeviceState> state_;
  // Serialises every call on the context, as Direct3D's multithread protection does; also
  // guards the colour spaces of the device's processors. Lock order: this lock, then the
  // queue's lock or a texture's lock (never both of those at once). The queue's lock is taken
  // inside the queue's calls, where the analysis does not see the call lock held.
  Mutex callMutex_ ACQUIRED_BEFORE(CpuTexture::mutex);
  CommandQueue queue_;  // last: its worker stops before the rest goes
};

class CpuDxgiDevice final : public DxgiDevice {
 public:
  HRESULT SetGPUThreadPriority(std::int32_t priority) override {
    // Priorities from -7 to 7 are accepted; this device only stores the value and hands it back.
    if (priority < -7 || priority > 7) return E_INVALIDARG;
    priority_.store(priority);
    return S_OK;
  }
  HRESULT GetGPUThreadPriority(std::int32_t& priority) override {
    priority = priority_.load();
    return S_OK;
  }

 private:
  std::atomic<std::int32_t> priority_{0};  // written by SetGPUThreadPriority, any thread
};

class CpuDeviceImpl final : public CpuDevice {
 public:
  // Everything the device makes refers to this one DeviceState, the identity that the owner checks
  // compare.
  explicit CpuDeviceImpl(std::shared_ptr<GpuFaults> faults)
      : state_(std::make_shared<DeviceState>(std::move(faults))),
        context_(std::make_shared<CpuContext>(state_)),
        dxgi_(std::make_shared<CpuDxgiDevice>()) {}

  HRESULT CreateTexture2D(const TextureDesc& desc, const SubresourceData* initialData,
                          TexturePtr& out) override {
    out.reset();
    if (state_->Removed()) return state_->removedReason.load();
    const HRESULT scripted = state_->Check(GpuCall::CreateTexture2D);
    if (FAILED(scripted)) return scripted;
    // Only single-mip, unsampled textures up to 16384 on a side with 1 to kMaxArraySize slices are
    // created.
    if (desc.width == 0 || desc.height == 0 || desc.width > 16384 || desc.height > 16384 ||
        desc.mipLevels != 1 || desc.arraySize == 0 || desc.arraySize > kMaxArraySize ||
        desc.sampleCount != 1 || desc.sampleQuality != 0) {
      return E_INVALIDARG;
    }
    // Texture arrays must be default-usage textures created without initial data.
    if (desc.arraySize > 1 && (desc.usage != Usage::Default || initialData != nullptr)) {
      return E_INVALIDARG;
    }
    // BGRA and NV12 are the only formats this device makes.
    if (desc.format != kFormatB8G8R8A8Unorm && desc.format != kFormatNv12) return E_INVALIDARG;
    // Direct3D refuses NV12 surfaces of odd size: the chroma plane is subsampled by two.
    if (desc.format == kFormatNv12 && (desc.width % 2 != 0 || desc.height % 2 != 0)) {
      return E_INVALIDARG;
    }
    const bool cpuAccess = desc.cpuAccessFlags != 0;
    // Staging must coincide with CPU access and no bind flags: a staging desc without CPU access
    // or with bind flags is refused, and so is a non-staging one with CPU access and no bind
    // flags.
    if ((desc.usage == Usage::Staging) != (cpuAccess && desc.bindFlags == 0)) return E_INVALIDARG;
    // CopyResource and UpdateSubresource never write an immutable texture, so its bytes can only
    // come with creation.
    if ((desc.usage == Usage::Immutable && initialData == nullptr)) return E_INVALIDARG;
    // Dynamic: written by the CPU only (with discarding maps), never a render target.
    if (desc.usage == Usage::Dynamic &&
        (desc.cpuAccessFlags != kCpuAccessWrite || (desc.bindFlags & kBindRenderTarget) != 0)) {
      return E_INVALIDARG;
    }
    // Initial data is uploaded at once rather than queued: the texture is new, so no command can
    // be using it.
    auto texture = std::make_shared<CpuTexture>(state_, desc);
    if (initialData != nullptr) {
      if (initialData->data == nullptr || initialData->rowPitch < CpuTexture::RowBytes(desc)) {
        return E_INVALIDARG;
      }
      texture->Upload(static_cast<const std::uint8_t*>(initialData->data), initialData->rowPitch);
      // A null Contents after the upload means no block could be mapped; the new texture is then
      // dropped.
      if (!texture->Contents()) return E_OUTOFMEMORY;
    }
    out = std::move(texture);
    return S_OK;
  }

  // Every caller gets the same context, so all share its call lock and queue.
  std::shared_ptr<GpuContext> GetImmediateContext() override { return context_; }

  HRESULT GetDeviceRemovedReason() override { return state_->removedReason.load(); }

  HRESULT QueryVideoDevice(std::shared_ptr<VideoDevice>& out) override {
    out.reset();
    const HRESULT hr = state_->Check(GpuCall::QueryVideoDevice);
    if (FAILED(hr)) return hr;
    // Each query makes a new video device over the same state, so objects from two of them still
    // pass each other's owner checks.
    out = std::make_shared<CpuVideoDevice>(state_);
    return S_OK;
  }

  HRESULT QueryDxgiDevice(std::shared_ptr<DxgiDevice>& out) override {
    out.reset();
    const HRESULT hr = state_->Check(GpuCall::QueryDxgiDevice);
    if (FAILED(hr)) return hr;
    out = dxgi_;
    return S_OK;
  }

  void MarkRemoved(HRESULT reason) override {
    HRESULT expected = S_OK;
    // Only the first reason sticks: the exchange succeeds only while the stored reason is still
    // S_OK.
    state_->removedReason.compare_exchange_strong(expected, reason);
  }

  // Counts blocks in use and spare, padding included, as BlockPool::Held sums them.
  MemoryHeld HeldMemory() override { return state_->pool->Held(); }

 private:
  std::shared_ptr<DeviceState> state_;
  std::shared_ptr<CpuContext> context_;
  std::shared_ptr<CpuDxgiDevice> dxgi_;
};

}  // namespace

// The device owns its context, whose queue worker runs until that context is destroyed.
std::shared_ptr<CpuDevice> CpuDevice::Create(std::shared_ptr<GpuFaults> faults) {
  return std::make_shared<CpuDeviceImpl>(std::move(faults));
}

}  // namespace tallowmarch::platform
