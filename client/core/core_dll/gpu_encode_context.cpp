/*
 * Builds the per-capture GPU encode context and runs its native QSV encode path. The constructor
 * checks the device, creates a video processor that scales the source size to the encode size with
 * fixed colour spaces, may downgrade the encoder's zero-copy report, picks an FFmpeg encoder by
 * probing the chain, and calls the test hook last. EncodeQsvNative blits a picture to NV12, copies
 * it into a rotating slice of the shared texture through a keyed-mutex handoff, submits it,
 * retries while the device is busy, and forwards the output. DrainQsvNative flushes what the
 * session still holds, and the destructor closes the session in order.
 */
#include "gpu_encode_context.h"

#include <chrono>
#include <thread>

#include "ffmpeg_handles.h"
#include "gpu_setup.h"
#include "hresult_error.h"

namespace tallowmarch {

namespace {

// Guards testHook; taken alone, by the setter and by each constructor (the hook runs outside it).
Mutex testHookMutex;
EncodeContextTestHook testHook GUARDED_BY(testHookMutex);

// Every segment opens with an IDR frame.
constexpr mfxU16 kIdrFrameType = MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF | MFX_FRAMETYPE_IDR;
// Milliseconds SyncOperation may wait for one frame's output, in both encode and drain.
constexpr mfxU32 kSyncWaitMs = 5000;
// Measured from the first submit of a frame, so a device busy for 200 ms drops the frame after
// about a hundred tries at the 2 ms spacing below.
constexpr auto kBusyGiveUp = std::chrono::milliseconds(200);
constexpr auto kBusyRetry = std::chrono::milliseconds(2);
// Stands in when qsvFrameInfo.FrameRateExtN is 0, so the timestamp division below never divides by
// zero.
constexpr mfxU32 kDefaultFrameRate = 30;

// The session's output as a packet, or nothing when the bitstream is empty or claims bytes
// beyond its buffer.
void ForwardBitstream(const mfxBitstream& bitstream, std::size_t capacity, const PacketSink& sink) {
  // A null or empty bitstream yields no packet.
  if (bitstream.DataLength == 0 || bitstream.Data == nullptr) return;
  // Widened to 64 bits so the sum cannot wrap: in 32 bits, an offset of 0xFFFFFFF0 plus a length
  // of 0x20 would come to 0x10 and pass the check.
  if (std::uint64_t{bitstream.DataOffset} + bitstream.DataLength > capacity) return;
  sink(bitstream.Data + bitstream.DataOffset, bitstream.DataLength);
}

}  // namespace

// Setting an empty function stops the hook for every context built afterwards.
void SetEncodeContextTestHook(EncodeContextTestHook hook) {
  MutexLock lock(testHookMutex);
  testHook = std::move(hook);
}

bool ProbeFfmpegEncoder(const char* name, std::uint32_t width, std::uint32_t height,
                        std::uint32_t fps, std::uint32_t bitrate) {
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (codec == nullptr) return false;
  // The handle frees the context on every return, whether or not the open succeeded.
  ffmpeg::CodecContext context(avcodec_alloc_context3(codec));
  if (!context) return false;
  context->width = static_cast<int>(width);
  context->height = static_cast<int>(height);
  context->time_base = AVRational{1, static_cast<int>(fps)};
  context->framerate = AVRational{static_cast<int>(fps), 1};
  context->pix_fmt = AV_PIX_FMT_NV12;
  context->bit_rate = bitrate;
  // The GOP is two seconds of frames: 60 at 30 fps.
  context->gop_size = static_cast<int>(2 * fps);
  return avcodec_open2(context.get(), codec, nullptr) >= 0;
}

std::string SelectFfmpegEncoder(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                std::uint32_t bitrate, const LogSink& sink,
                                const EncoderProbe& probe) {
  // The first name that opens wins, and later names are not probed.
  for (const char* name : kFfmpegEncoderChain) {
    if (!probe(name, width, height, fps, bitrate)) continue;
    if (sink) {
      std::wstring line = L"[CAPABILITY] FFmpeg encoder selected: ";
      // Each byte is widened as unsigned char, so the ASCII encoder names carry over character for
      // character.
      for (const char* c = name; *c != '\0'; ++c) {
        line += static_cast<wchar_t>(static_cast<unsigned char>(*c));
      }
      sink(line);
    }
    return name;
  }
  // The empty return leaves ffmpegEncoderName empty, which the constructor accepts without
  // raising.
  if (sink) sink(L"[CAPABILITY] No FFmpeg encoder in the fallback chain opened successfully.");
  return {};
}

GpuEncodeContext::GpuEncodeContext(std::shared_ptr<platform::GpuDevice> d3dDevice,
                                   std::uint32_t sourceWidth, std::uint32_t sourceHeight,
                                   std::uint32_t width, std::uint32_t height, LogSink sink,
                                   const EncoderProbe& probe)
    : device(std::move(d3dDevice)), logSink(std::move(sink)) {
  // A null device raises before any other member is touched.
  if (!device) throw hresult_error(E_POINTER, DescribeHresult(E_POINTER));
  auto log = [this](const wchar_t* line) {
    if (logSink) logSink(line);
  };

  // The encoder's own report is only a starting point: the NV12 check below may clear it.
  zeroCopy = IsHardwareEncoderD3D11Aware();

  immediateContext = device->GetImmediateContext();
  ThrowIfFailed(device->QueryVideoDevice(videoDevice));
  ThrowIfFailed(immediateContext->QueryVideoContext(videoContext));

  platform::VideoProcessorContentDesc content;
  content.inputFrameFormat = platform::kVideoFrameFormatProgressive;
  content.inputWidth = sourceWidth;
  content.inputHeight = sourceHeight;
  content.outputWidth = width;
  content.outputHeight = height;
  content.usage = platform::kVideoUsagePlaybackNormal;
  // The enumerator fixes progressive input at the source size and output at the encode size, so
  // every blit scales.
  ThrowIfFailed(videoDevice->CreateVideoProcessorEnumerator(content, processorEnumerator));

  if (zeroCopy) {
    std::uint32_t flags = 0;
    // Only checked when zero-copy was claimed; a failed query or a missing output bit both fall
    // back to the CPU path.
    const HRESULT hr = processorEnumerator->CheckVideoProcessorFormat(platform::kFormatNv12, flags);
    if (FAILED(hr) || (flags & platform::kVideoProcessorFormatSupportOutput) == 0) {
      log(L"[CAPABILITY] Encoder reports MF_SA_D3D11_AWARE but this GPU's video processor "
          L"doesn't support NV12 output - falling back to the CPU path.");
      zeroCopy = false;
    }
  }

  ThrowIfFailed(videoDevice->CreateVideoProcessor(processorEnumerator, 0, videoProcessor));

  platform::VideoColorSpace input;  // full-range RGB
  input.usage = 0;
  input.rgbRange = 0;
  input.nominalRange = platform::kNominalRange0_255;
  // Set once on stream 0; every ConvertToNv12 blit then uses these colour spaces.
  videoContext->VideoProcessorSetStreamColorSpace(videoProcessor, 0, input);
  platform::VideoColorSpace output;  // BT.709 YCbCr, limited range
  output.usage = 0;
  output.rgbRange = 0;
  output.ycbcrMatrix = 1;
  output.ycbcrXvYcc = 0;
  output.nominalRange = platform::kNominalRange16_235;
  videoContext->VideoProcessorSetOutputColorSpace(videoProcessor, output);

  if (zeroCopy) {
    log(L"[CAPABILITY] Zero-copy GPU submission supported - using NV12 GPU-resident encoder "
        L"path.");
  } else {
    log(L"[CAPABILITY] Zero-copy GPU submission not supported on this encoder - using CPU "
        L"Map()/memcpy path.");
  }

  // Always probed at 30 fps and 6 Mbit/s, whatever the capture asks for.
  ffmpegEncoderName = SelectFfmpegEncoder(width, height, 30, 6000000, logSink, probe);

  // The hook is copied under the lock and called after it is released, once every member is built,
  // so a concurrent setter cannot change it during the call.
  EncodeContextTestHook hook;
  {
    MutexLock lock(testHookMutex);
    hook = testHook;
  }
  if (hook) hook(*this);
}

GpuEncodeContext::~GpuEncodeContext() {
  // The encoder before its session, the session before the module that implements it.
  if (qsvSession != nullptr) {
    // Each entry point is checked on its own, so a partly bound table still closes what it can.
    if (qsvFunctions.ENCODE_Close != nullptr) qsvFunctions.ENCODE_Close(qsvSession);
    if (qsvFunctions.Close != nullptr) qsvFunctions.Close(qsvSession);
    qsvSession = nullptr;
  }
  // The module goes last, after no more calls into its code can follow.
  qsvModule.reset();
}

void GpuEncodeContext::ConvertToNv12(const platform::TexturePtr& source,
                                     const platform::TexturePtr& nv12Target) {
  // Views are made on every call, so any source texture and NV12 target of the right sizes can be
  // passed.
  std::shared_ptr<platform::VideoProcessorOutputView> outputView;
  platform::VideoProcessorOutputViewDesc outputDesc;
  outputDesc.viewDimension = platform::kVpovDimensionTexture2D;
  outputDesc.mipSlice = 0;
  ThrowIfFailed(videoDevice->CreateVideoProcessorOutputView(nv12Target, processorEnumerator,
                                                            outputDesc, outputView));
  std::shared_ptr<platform::VideoProcessorInputView> inputView;
  platform::VideoProcessorInputViewDesc inputDesc;
  inputDesc.fourCC = 0;
  inputDesc.viewDimension = platform::kVpivDimensionTexture2D;
  inputDesc.mipSlice = 0;
  inputDesc.arraySlice = 0;
  ThrowIfFailed(videoDevice->CreateVideoProcessorInputView(source, processorEnumerator, inputDesc,
                                                           inputView));
  platform::VideoProcessorStream stream;
  stream.enable = true;
  stream.inputSurface = inputView;
  // Output frame 0 and a single enabled stream cover the whole source and target.
  ThrowIfFailed(videoContext->VideoProcessorBlt(videoProcessor, outputView, 0, 1, &stream));
  // The views go here; the queued blit holds its textures.
}

bool GpuEncodeContext::EncodeQsvNative(const platform::TexturePtr& source,
                                       std::int64_t /*timestamp*/,
                                       const std::atomic<bool>* /*framePending*/,
                                       bool& firstFramePending, const PacketSink& sink) {
  MutexLock lock(qsvMutex);
  // The slice advances before any early return, so a dropped frame still uses up its slice. For
  // example, slot 3 gives way to slot 0.
  const int slot = qsvSlot;
  qsvSlot = (slot + 1) % kQsvSlots;

  // The blit is queued before the session check, so without a session the frame is converted and
  // then dropped with false.
  ConvertToNv12(source, qsvRenderTarget);

  if (!d3dKeyedMutex || !qsvKeyedMutex || qsvFunctions.EncodeFrameAsync == nullptr ||
      qsvFunctions.SyncOperation == nullptr) {
    return false;  // no session to hand the frame to
  }
  // The handoff runs in three steps: the engine takes key 0, copies, and releases with key 1; the
  // SDK's side then takes key 1; the guard hands key 0 back. A timeout status counts as failure,
  // just like a failed HRESULT.
  HRESULT hr = d3dKeyedMutex->AcquireSync(0, platform::kInfinite);
  if (FAILED(hr) || hr == platform::kWaitTimeout) return false;
  immediateContext->CopySubresourceRegion(qsvSharedTexture, static_cast<std::uint32_t>(slot), 0, 0,
                                          0, qsvRenderTarget, 0, nullptr);
  d3dKeyedMutex->ReleaseSync(1);
  hr = qsvKeyedMutex->AcquireSync(1, platform::kInfinite);
  if (FAILED(hr) || hr == platform::kWaitTimeout) {
    // The lock now waits for key 1 that no one will take: give it back to the engine's key, or
    // every later frame would wait for key 0 for ever.
    if (d3dKeyedMutex->AcquireSync(1, 0) == S_OK) d3dKeyedMutex->ReleaseSync(0);
    return false;
  }
  // From here, every return path gives key 0 back to the engine's side.
  ReleaseKeyedMutexGuard release(qsvKeyedMutex.get());

  mfxFrameSurface1& surface = qsvSurfaces[static_cast<std::size_t>(slot)];
  // Reset because the session may have read this slice's previous record until now.
  surface = mfxFrameSurface1{};
  surface.Info = qsvFrameInfo;
  // The SDK's frame allocator knows the slices by these ids.
  surface.Data.MemId = reinterpret_cast<mfxMemId>(static_cast<std::uintptr_t>(2 * slot + 2));
  const std::uint64_t rate =
      qsvFrameInfo.FrameRateExtN != 0 ? qsvFrameInfo.FrameRateExtN : kDefaultFrameRate;
  // Stamped from the submit count, not the capture time. At 30 fps, frame 45 gets 45 × 90000 / 30
  // = 135000; at 60 fps, frame 1 gets 1500.
  surface.Data.TimeStamp = qsvFrameCounter * 90000 / rate;  // 90 kHz units
  ++qsvFrameCounter;

  mfxEncodeCtrl* control = nullptr;
  // Without an IDR request the control stays null and the session chooses the frame type.
  if (firstFramePending) {
    mfxEncodeCtrl& idr = qsvControls[static_cast<std::size_t>(slot)];
    idr = mfxEncodeCtrl{};
    idr.FrameType = kIdrFrameType;
    control = &idr;
  }

  mfxBitstream bitstream{};
  bitstream.Data = qsvBitstream.data();
  // The session fills DataOffset and DataLength within this whole buffer.
  bitstream.MaxLength = static_cast<mfxU32>(qsvBitstream.size());

  const auto firstCall = std::chrono::steady_clock::now();
  // Only a busy device repeats the call; every other status returns.
  for (;;) {
    mfxSyncPoint syncPoint = nullptr;
    const mfxStatus status =
        qsvFunctions.EncodeFrameAsync(qsvSession, control, &surface, &bitstream, &syncPoint);
    if (status == MFX_WRN_DEVICE_BUSY) {
      if (std::chrono::steady_clock::now() - firstCall > kBusyGiveUp) return false;
      std::this_thread::sleep_for(kBusyRetry);
      continue;
    }
    // MORE_DATA means the frame was taken without output yet; in both cases the session holds the
    // frame, so the IDR request is met.
    if (status == MFX_ERR_NONE || status == MFX_ERR_MORE_DATA) {
      firstFramePending = false;
      // No sync point means there is nothing to forward for this frame, yet the frame still counts
      // as accepted.
      if (syncPoint == nullptr) return true;
      if (qsvFunctions.SyncOperation(qsvSession, syncPoint, kSyncWaitMs) != MFX_ERR_NONE) {
        // The output is lost; when it was the requested IDR frame, ask again with the next
        // frame, or nothing of the segment could be muxed (its header needs that frame).
        if (control != nullptr) firstFramePending = true;
        return false;
      }
      ForwardBitstream(bitstream, qsvBitstream.size(), sink);
      return true;
    }
    // For any other status the frame is dropped and firstFramePending keeps its value, so a
    // pending IDR is requested again with the next frame.
    LogF(logSink, L"[DIAG-QSV-NATIVE-ENCODE-FAIL] encSt=%d", static_cast<int>(status));
    return false;
  }
}

// A null surface and control ask the session for its buffered frames, one packet per loop until it
// reports MORE_DATA.
void GpuEncodeContext::DrainQsvNative(const PacketSink& sink) {
  MutexLock lock(qsvMutex);
  if (qsvFunctions.EncodeFrameAsync == nullptr || qsvFunctions.SyncOperation == nullptr) return;
  for (;;) {
    mfxBitstream bitstream{};
    bitstream.Data = qsvBitstream.data();
    bitstream.MaxLength = static_cast<mfxU32>(qsvBitstream.size());
    mfxSyncPoint syncPoint = nullptr;
    const mfxStatus status =
        qsvFunctions.EncodeFrameAsync(qsvSession, nullptr, nullptr, &bitstream, &syncPoint);
    // An error status leaves the sync point undefined, and asking again would not end.
    if (status == MFX_ERR_MORE_DATA || syncPoint == nullptr || status < MFX_ERR_NONE) return;
    // The bitstream is forwarded after the wait, within the same bounds check as in encode.
    qsvFunctions.SyncOperation(qsvSession, syncPoint, kSyncWaitMs);
    ForwardBitstream(bitstream, qsvBitstream.size(), sink);
  }
}

}  // namespace tallowmarch
