/*
 * Simulates an audio endpoint layer in memory for tests. SimAudio holds a scripted list of
 * endpoints, each tagged with a serial, along with scripted failures and call counters, all under
 * its mutex_. Enumerators and collections copy endpoint specs at each call, and an endpoint's
 * ActivateAudioClient creates a SimStream that its audio client and capture client share. The
 * capture client builds a sine tone from the performance counter time since Start, so packets
 * appear at the endpoint's sample rate and are lost when the reader falls behind. Scripted
 * topology changes queue notifications, which a lazily started thread delivers to the registered
 * clients outside mutex_.
 */
#include "audio/sim_audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "platform.h"
#include "system/system.h"

namespace tallowmarch::platform {
namespace {

// AUDCLNT_S_BUFFER_EMPTY: a success code, GetBuffer found no packet.
constexpr HRESULT kBufferEmpty = static_cast<HRESULT>(0x08890001);
// What a released packet's bytes are overwritten with, so that a reader that keeps using them
// after ReleaseBuffer reads loud garbage instead of the tone.
constexpr std::uint8_t kReleasedByte = 0x7F;

class SimPropertyStore : public AudioPropertyStore {
 public:
  explicit SimPropertyStore(SimEndpointSpec spec) : spec_(std::move(spec)) {}
  HRESULT GetFriendlyName(PropertyValue& out) override {
    // The output is reset before any branch, so a failed or non-string read never leaves an
    // earlier value behind.
    out = {};
    if (spec_.nameReadFails) return E_FAIL;
    // Reports success but with a non-string type, so callers that check the type are exercised
    // separately from callers that check the HRESULT.
    if (spec_.nameNotString) {
      out.type = PropertyValue::Type::Other;
      return S_OK;
    }
    out.type = PropertyValue::Type::WideString;
    out.text = spec_.friendlyName;
    return S_OK;
  }

 private:
  SimEndpointSpec spec_;
};

// The returned bytes are the 18-byte fixed WAVEFORMATEX header, plus the 22 extension bytes when
// the spec asks for the extensible format. For example, stereo Float32 at 48000 Hz gives
// nBlockAlign 2*32/8 = 8 and nAvgBytesPerSec 384000, and the result is 40 bytes long (18 when not
// extensible).
std::vector<std::uint8_t> MixFormatBytes(const SimEndpointSpec& spec) {
  const bool isFloat = spec.sampleType == SimSampleType::Float32;
  const std::uint16_t bits = isFloat ? 32 : 16;
  WAVEFORMATEXTENSIBLE format{};
  format.Format.wFormatTag = spec.extensibleFormat
                                 ? WAVE_FORMAT_EXTENSIBLE
                                 : (isFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM);
  format.Format.nChannels = spec.channels;
  format.Format.nSamplesPerSec = spec.sampleRate;
  format.Format.nBlockAlign = static_cast<std::uint16_t>(spec.channels * bits / 8);
  format.Format.nAvgBytesPerSec = spec.sampleRate * format.Format.nBlockAlign;
  format.Format.wBitsPerSample = bits;
  format.Format.cbSize = spec.extensibleFormat ? 22 : 0;
  format.Samples.wValidBitsPerSample = bits;
  // Only mono and stereo get a speaker mask; every other channel count gets 0.
  format.dwChannelMask = spec.channels == 2   ? (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT)
                         : spec.channels == 1 ? 0x4u  // SPEAKER_FRONT_CENTER
                                              : 0u;
  format.SubFormat = isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&format);
  // Cutting at 18 + cbSize drops the extension fields from non-extensible formats, so Initialize's
  // byte comparison sees exactly the header a caller would pass back.
  return std::vector<std::uint8_t>(bytes, bytes + 18 + format.Format.cbSize);
}

}  // namespace

// One opened stream of an endpoint, shared by its audio client and its capture client.
struct SimStream {
  // The format bytes and block size are computed once here; they never change for the life of the
  // stream.
  SimStream(SimAudio& audio, SimEndpointSpec endpoint, std::uint64_t endpointSerial)
      : owner(audio), spec(std::move(endpoint)), serial(endpointSerial) {
    format = MixFormatBytes(spec);
    blockAlign = reinterpret_cast<const WAVEFORMATEX*>(format.data())->nBlockAlign;
  }

  SimAudio& owner;
  const SimEndpointSpec spec;
  // Ties the stream to one entry of the owner's endpoints_. IsLive looks this serial up, so a
  // stream outlives its endpoint only as an invalidated one.
  const std::uint64_t serial;
  std::vector<std::uint8_t> format;
  std::uint32_t blockAlign = 0;

  // Guards every field below. Lock order: this, then SimAudio's mutex_ (Initialize records the
  // client); the owner's lock is never held while this one is taken.
  Mutex mutex ACQUIRED_BEFORE(SimAudio::mutex_);
  bool initialized GUARDED_BY(mutex) = false;
  bool started GUARDED_BY(mutex) = false;
  std::int64_t startCounter GUARDED_BY(mutex) = 0;  // performance counter at Start
  std::uint64_t bufferFrames GUARDED_BY(mutex) = 0;
  // This client's entry in the owner's initialised clients.
  size_t recordIndex GUARDED_BY(mutex) = SIZE_MAX;
  // Frames of the tone handed out or lost so far.
  std::uint64_t nextFrame GUARDED_BY(mutex) = 0;
  // Sum of the positionJump values of the packet events taken so far; it shifts the reported
  // device position but not the tone.
  std::int64_t positionOffset GUARDED_BY(mutex) = 0;
  // Number of packets handed out by GetBuffer; packet events are matched against it.
  std::uint64_t packetIndex GUARDED_BY(mutex) = 0;
  // The lost frames before packet packetIndex are skipped already.
  bool lossTaken GUARDED_BY(mutex) = false;
  // True between a GetBuffer and its ReleaseBuffer; only one packet may be out at a time.
  bool packetOut GUARDED_BY(mutex) = false;
  std::uint32_t packetOutFrames GUARDED_BY(mutex) = 0;
  // Backing store of the packet most recently handed out; ReleaseBuffer overwrites it.
  std::vector<std::uint8_t> packet GUARDED_BY(mutex);
};

// Friends of SimAudio: they reach its counters and scripted failures.
class SimCaptureClientImpl : public AudioCaptureClient {
 public:
  explicit SimCaptureClientImpl(std::shared_ptr<SimStream> stream) : stream_(std::move(stream)) {}

  // The size reported is one whole packet or zero; the pending backlog is never summed.
  HRESULT GetNextPacketSize(std::uint32_t& frames) override {
    frames = 0;
    SimAudio& owner = stream_->owner;
    // A scripted failure is consumed before the liveness and state checks, so it is counted even
    // on a stream that would fail anyway.
    if (HRESULT hr = owner.TakeFailure(SimAudioStep::GetNextPacketSize, stream_->spec.id);
        FAILED(hr))
      return hr;
    if (!owner.IsLive(stream_->serial)) return AUDCLNT_E_DEVICE_INVALIDATED;
    MutexLock lock(stream_->mutex);
    if (!stream_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (PendingPacketsLocked(*stream_) > 0) frames = stream_->spec.packetFrames;
    return S_OK;
  }

  HRESULT GetBuffer(const std::uint8_t*& data, std::uint32_t& frames, std::uint32_t& flags,
                    std::uint64_t& devicePosition, std::uint64_t& qpcPosition) override {
    data = nullptr;
    frames = 0;
    flags = 0;
    devicePosition = 0;
    qpcPosition = 0;
    SimAudio& owner = stream_->owner;
    if (HRESULT hr = owner.TakeFailure(SimAudioStep::GetBuffer, stream_->spec.id); FAILED(hr))
      return hr;
    if (!owner.IsLive(stream_->serial)) return AUDCLNT_E_DEVICE_INVALIDATED;
    SimStream& s = *stream_;
    MutexLock lock(s.mutex);
    if (!s.initialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (s.packetOut) return AUDCLNT_E_OUT_OF_ORDER;
    // PendingPacketsLocked also advances nextFrame past lost and dropped frames, so the tone
    // filled below resumes after the gap.
    if (PendingPacketsLocked(s) == 0) return kBufferEmpty;

    bool silent = false;
    // Only events without lost frames apply here; loss events are handled while counting pending
    // packets. Several events for the same packet add up their jumps, and any one of them marks
    // the packet silent.
    for (const SimPacketEvent& event : s.spec.packetEvents) {
      if (event.packet != s.packetIndex || event.lostFrames > 0) continue;
      s.positionOffset += event.positionJump;
      silent = silent || event.silent;
    }
    const std::uint32_t count = s.spec.packetFrames;
    FillTone(s, count);
    // Clamped at zero, so a negative jump larger than the frames delivered reports position 0
    // rather than wrapping.
    const std::int64_t position = static_cast<std::int64_t>(s.nextFrame) + s.positionOffset;
    devicePosition = position > 0 ? static_cast<std::uint64_t>(position) : 0;
    // The packet's first frame on the performance counter's time line, in 100-ns units.
    const double frequency = static_cast<double>(System().PerformanceFrequency());
    // Uses nextFrame before it is advanced below, so the time is that of the packet's first frame.
    // Example: nextFrame 4800 at 48000 Hz adds 0.1 s, which is 1,000,000 units, to the start time.
    qpcPosition =
        static_cast<std::uint64_t>(static_cast<double>(s.startCounter) / frequency * 1e7 +
                                   static_cast<double>(s.nextFrame) * 1e7 / s.spec.sampleRate);
    data = s.packet.data();
    frames = count;
    flags = silent ? AUDCLNT_BUFFERFLAGS_SILENT : 0;
    s.packetOut = true;
    s.packetOutFrames = count;
    ++s.packetIndex;
    // Lets the loss event of the next packet index be applied once when the backlog is next
    // counted.
    s.lossTaken = false;
    s.nextFrame += count;
    owner.packetsDelivered_.fetch_add(1);
    return S_OK;
  }

  // Not checked against IsLive, so a packet taken before the endpoint went away can still be
  // released.
  HRESULT ReleaseBuffer(std::uint32_t frames) override {
    SimAudio& owner = stream_->owner;
    if (HRESULT hr = owner.TakeFailure(SimAudioStep::ReleaseBuffer, stream_->spec.id); FAILED(hr))
      return hr;
    SimStream& s = *stream_;
    MutexLock lock(s.mutex);
    // Releasing zero frames with nothing out succeeds; any other release without a packet out is
    // out of order.
    if (!s.packetOut) return frames == 0 ? S_OK : AUDCLNT_E_OUT_OF_ORDER;
    // Partial releases are refused; the count must equal the whole packet handed out.
    if (frames != s.packetOutFrames) return AUDCLNT_E_INVALID_SIZE;
    std::fill(s.packet.begin(), s.packet.end(), kReleasedByte);
    s.packetOut = false;
    return S_OK;
  }

 private:
  // Whole packets the device has produced and nobody has taken yet. When the reader fell
  // behind by more than the endpoint buffer, the oldest packets are lost: the device position
  // moves on past them, as a real device's does.
  static std::uint64_t PendingPacketsLocked(SimStream& s) REQUIRES(s.mutex) {
    // A stopped, idle or zero-rate stream reports no packets, which also keeps the divisions below
    // away from zero.
    if (!s.started || s.spec.idle || s.spec.packetFrames == 0 || s.spec.sampleRate == 0) return 0;
    const std::int64_t delay =
        static_cast<std::int64_t>(s.spec.deliveryDelayMs) * System().PerformanceFrequency() / 1000;
    // deliveryDelayMs is converted to counter ticks and subtracted, so nothing appears until the
    // delay has passed after Start.
    const std::int64_t elapsed = System().PerformanceCounter() - s.startCounter - delay;
    if (elapsed <= 0) return 0;
    const double seconds =
        static_cast<double>(elapsed) / static_cast<double>(System().PerformanceFrequency());
    const auto produced = static_cast<std::uint64_t>(seconds * s.spec.sampleRate);
    // Frames lost before the next packet: skipped as they are recorded.
    for (const SimPacketEvent& event : s.spec.packetEvents) {
      // lossTaken makes the skip happen once per packet index, however often this is polled. If
      // several loss events name the same packet, only the first listed applies.
      if (event.packet == s.packetIndex && event.lostFrames > 0 && !s.lossTaken) {
        s.nextFrame += event.lostFrames;
        s.lossTaken = true;
      }
    }
    if (produced <= s.nextFrame) return 0;
    std::uint64_t backlog = produced - s.nextFrame;
    // Example: 48000 Hz, packetFrames 480, bufferFrames 4800, and 0.5 s elapsed with nextFrame 0
    // gives produced 24000 and backlog 24000. That exceeds 5280, so lostPackets = (24000 - 4800) /
    // 480 = 40, nextFrame becomes 19200 and 10 packets remain pending.
    if (backlog > s.bufferFrames + s.spec.packetFrames) {
      const std::uint64_t lostPackets = (backlog - s.bufferFrames) / s.spec.packetFrames;
      s.nextFrame += lostPackets * s.spec.packetFrames;
      backlog -= lostPackets * s.spec.packetFrames;
    }
    // A trailing partial packet is not counted until it is complete.
    return backlog / s.spec.packetFrames;
  }

  // The tone's frames [nextFrame, nextFrame + count) into the packet buffer.
  static void FillTone(SimStream& s, std::uint32_t count) REQUIRES(s.mutex) {
    // Zero-filled first, so channels beyond those written and unused bytes stay zero.
    s.packet.assign(static_cast<size_t>(count) * s.blockAlign, 0);
    const SimEndpointSpec& spec = s.spec;
    for (std::uint32_t i = 0; i < count; ++i) {
      const double n = static_cast<double>(s.nextFrame + i);
      // Taking only the fractional cycle keeps the sine argument small as the frame index grows.
      // At 440 Hz and 48000 Hz, frame 48000 gives 440 whole cycles, so its value is 0.
      const double cycles = std::fmod(spec.toneFrequency * n / spec.sampleRate, 1.0);
      const double value = spec.toneAmplitude * std::sin(2.0 * std::numbers::pi * cycles);
      std::uint8_t* frame = s.packet.data() + static_cast<size_t>(i) * s.blockAlign;
      for (std::uint16_t c = 0; c < spec.channels; ++c) {
        if (spec.sampleType == SimSampleType::Float32) {
          const float sample = static_cast<float>(value);
          std::memcpy(frame + c * 4, &sample, 4);
        } else {
          // Only the 16-bit path clamps; float samples carry the amplitude as given. With
          // amplitude 0.5 the 16-bit peak is lround(16383.5) = 16384.
          const auto sample =
              static_cast<std::int16_t>(std::lround(std::clamp(value, -1.0, 1.0) * 32767.0));
          std::memcpy(frame + c * 2, &sample, 2);
        }
      }
    }
  }

  std::shared_ptr<SimStream> stream_;
};

class SimAudioClientImpl : public AudioClient {
 public:
  explicit SimAudioClientImpl(std::shared_ptr<SimStream> stream) : stream_(std::move(stream)) {}
  // Stopping on destruction keeps the owner's runningStreams_ count from staying raised by a
  // client that is dropped while started.
  ~SimAudioClientImpl() override { Stop(); }

  HRESULT GetMixFormat(std::vector<std::uint8_t>& format) override {
    if (HRESULT hr = stream_->owner.TakeFailure(SimAudioStep::GetMixFormat, stream_->spec.id);
        FAILED(hr))
      return hr;
    format = stream_->format;
    return S_OK;
  }

  HRESULT Initialize(AudioShareMode mode, std::uint32_t streamFlags, std::int64_t bufferDuration,
                     std::int64_t periodicity, const WAVEFORMATEX* format) override {
    SimAudio& owner = stream_->owner;
    if (HRESULT hr = owner.TakeFailure(SimAudioStep::Initialize, stream_->spec.id); FAILED(hr))
      return hr;
    if (format == nullptr) return E_POINTER;
    SimStream& s = *stream_;
    MutexLock lock(s.mutex);
    // A stream is initialised at most once; a new one needs another ActivateAudioClient.
    if (s.initialized) return AUDCLNT_E_ALREADY_INITIALIZED;
    if ((streamFlags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0 && s.spec.flow != AudioFlow::Render)
      return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    // Shared mode takes the mix format only.
    const size_t size = 18 + static_cast<size_t>(format->cbSize);
    // Shared mode accepts only a byte-for-byte copy of the mix format, comparing the header plus
    // cbSize extension bytes.
    if (size != s.format.size() || std::memcmp(format, s.format.data(), size) != 0)
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    s.initialized = true;
    // A negative duration counts as zero. The result never falls below one packet, so the loss
    // arithmetic in PendingPacketsLocked always keeps at least one packet. Example: a duration of
    // a tenth of kReferenceTimePerSecond at 48000 Hz gives 4800 frames.
    const std::uint64_t frames = static_cast<std::uint64_t>(
        std::max<std::int64_t>(bufferDuration, 0) * s.spec.sampleRate / kReferenceTimePerSecond);
    s.bufferFrames = std::max<std::uint64_t>(frames, s.spec.packetFrames);
    MutexLock ownerLock(owner.mutex_);
    // Remembered so that Start can later write its start counter into the same record.
    s.recordIndex = owner.initialized_.size();
    owner.initialized_.push_back({s.spec.id, streamFlags, bufferDuration, periodicity, mode});
    return S_OK;
  }

  // Scripted under the GetService step. The capture client shares this stream, so its packet
  // timing follows this client's Start and Stop.
  HRESULT GetCaptureClient(std::unique_ptr<AudioCaptureClient>& out) override {
    if (HRESULT hr = stream_->owner.TakeFailure(SimAudioStep::GetService, stream_->spec.id);
        FAILED(hr))
      return hr;
    MutexLock lock(stream_->mutex);
    if (!stream_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    out = std::make_unique<SimCaptureClientImpl>(stream_);
    return S_OK;
  }

  HRESULT Start() override {
    SimAudio& owner = stream_->owner;
    if (HRESULT hr = owner.TakeFailure(SimAudioStep::Start, stream_->spec.id); FAILED(hr))
      return hr;
    if (!owner.IsLive(stream_->serial)) return AUDCLNT_E_DEVICE_INVALIDATED;
    MutexLock lock(stream_->mutex);
    if (!stream_->initialized) return AUDCLNT_E_NOT_INITIALIZED;
    if (stream_->started) return AUDCLNT_E_NOT_STOPPED;
    stream_->started = true;
    // Packet production and qpcPosition are both measured from this counter value.
    stream_->startCounter = System().PerformanceCounter();
    {
      MutexLock ownerLock(owner.mutex_);  // order: the stream's lock, then the owner's
      // Reset clears initialized_, so the index may be stale. The bounds check and the id match
      // keep Start from writing into a record that now belongs to another client.
      if (stream_->recordIndex < owner.initialized_.size() &&
          owner.initialized_[stream_->recordIndex].endpointId == stream_->spec.id) {
        owner.initialized_[stream_->recordIndex].startCounter = stream_->startCounter;
      }
    }
    owner.runningStreams_.fetch_add(1);
    return S_OK;
  }

  // Never consults the scripted failures; stopping a stream that was not started returns S_FALSE
  // and changes nothing.
  HRESULT Stop() override {
    MutexLock lock(stream_->mutex);
    if (!stream_->started) return S_FALSE;
    stream_->started = false;
    stream_->owner.runningStreams_.fetch_sub(1);
    return S_OK;
  }

 private:
  static constexpr HRESULT AUDCLNT_E_NOT_STOPPED = MakeHresult(0x88890005u);
  std::shared_ptr<SimStream> stream_;
};

class SimEndpointImpl : public AudioEndpoint {
 public:
  SimEndpointImpl(SimAudio& owner, SimEndpointSpec spec, std::uint64_t serial)
      : owner_(owner), spec_(std::move(spec)), serial_(serial) {}
  // Returns the spec copied when this endpoint object was made, so later scripted changes to the
  // entry do not show through it.
  HRESULT GetId(std::wstring& id) override {
    if (spec_.idFails) return E_OUTOFMEMORY;
    id = spec_.id;
    return S_OK;
  }
  // The state is that of the copy; activation checks the live state by serial instead.
  HRESULT GetState(std::uint32_t& state) override {
    state = spec_.state;
    return S_OK;
  }
  HRESULT OpenPropertyStore(std::unique_ptr<AudioPropertyStore>& out) override {
    if (spec_.propertyStoreFails) return E_ACCESSDENIED;
    out = std::make_unique<SimPropertyStore>(spec_);
    return S_OK;
  }
  HRESULT ActivateAudioClient(std::unique_ptr<AudioClient>& out) override {
    if (HRESULT hr = owner_.TakeFailure(SimAudioStep::Activate, spec_.id); FAILED(hr)) return hr;
    if (!owner_.IsLive(serial_)) return AUDCLNT_E_DEVICE_INVALIDATED;
    // Each activation gets a fresh SimStream, so two clients of one endpoint keep independent
    // timing and packet state.
    out = std::make_unique<SimAudioClientImpl>(std::make_shared<SimStream>(owner_, spec_, serial_));
    owner_.clientsActivated_.fetch_add(1);
    return S_OK;
  }

 private:
  SimAudio& owner_;
  SimEndpointSpec spec_;
  std::uint64_t serial_;
};

namespace {

// Holds the specs and serials copied at enumeration time, so later scripted changes do not alter
// its count or items.
class SimCollection : public AudioEndpointCollection {
 public:
  SimCollection(SimAudio& owner, std::vector<std::pair<SimEndpointSpec, std::uint64_t>> items)
      : owner_(owner), items_(std::move(items)) {}
  HRESULT GetCount(std::uint32_t& count) override {
    count = static_cast<std::uint32_t>(items_.size());
    return S_OK;
  }
  HRESULT Item(std::uint32_t index, std::shared_ptr<AudioEndpoint>& out) override {
    if (index >= items_.size()) return E_INVALIDARG;
    if (items_[index].first.itemFails) return E_FAIL;
    // Builds a new endpoint object on every call, from the copied spec.
    out = std::make_shared<SimEndpointImpl>(owner_, items_[index].first, items_[index].second);
    return S_OK;
  }

 private:
  SimAudio& owner_;
  std::vector<std::pair<SimEndpointSpec, std::uint64_t>> items_;
};

}  // namespace

// Takes a snapshot of the scripted endpoints when each call is made, like a real enumerator
// that reflects the system at the time of the call.
class SimEndpointEnumerator : public AudioEndpointEnumerator {
 public:
  explicit SimEndpointEnumerator(SimAudio& owner) : owner_(owner) {}

  HRESULT GetDefaultAudioEndpoint(AudioFlow flow, AudioRole role,
                                  std::shared_ptr<AudioEndpoint>& out) override {
    MutexLock lock(owner_.mutex_);
    // A scripted result fails every default lookup before roles are considered.
    if (FAILED(owner_.defaultResult_)) return owner_.defaultResult_;
    // A role override set through SetDefaultEndpoint wins for Multimedia and Communications. If it
    // names a missing, wrong-flow or inactive endpoint, the lookup fails instead of falling back
    // to the flow's default.
    if (role != AudioRole::Console) {
      const auto it = owner_.roleDefaults_.find({flow, role});
      if (it != owner_.roleDefaults_.end()) {
        const SimAudio::Entry* entry = owner_.FindLocked(it->second);
        if (entry == nullptr || entry->spec.flow != flow ||
            (entry->spec.state & kDeviceStateActive) == 0)
          return E_NOTFOUND;
        out = std::make_shared<SimEndpointImpl>(owner_, entry->spec, entry->serial);
        return S_OK;
      }
    }
    // Console, and any role without an override, takes the first active endpoint of the flow
    // marked isDefault.
    for (const SimAudio::Entry& entry : owner_.endpoints_) {
      if (entry.spec.flow == flow && entry.spec.isDefault &&
          (entry.spec.state & kDeviceStateActive)) {
        out = std::make_shared<SimEndpointImpl>(owner_, entry.spec, entry.serial);
        return S_OK;
      }
    }
    return E_NOTFOUND;
  }

  HRESULT EnumAudioEndpoints(AudioFlow flow, std::uint32_t stateMask,
                             std::unique_ptr<AudioEndpointCollection>& out) override {
    MutexLock lock(owner_.mutex_);
    if (FAILED(owner_.enumerateResult_)) return owner_.enumerateResult_;
    std::vector<std::pair<SimEndpointSpec, std::uint64_t>> items;
    for (const SimAudio::Entry& entry : owner_.endpoints_) {
      // The mask is tested bitwise, so a mask of 0 yields an empty collection.
      if (entry.spec.flow == flow && (entry.spec.state & stateMask) != 0)
        items.emplace_back(entry.spec, entry.serial);
    }
    out = std::make_unique<SimCollection>(owner_, std::move(items));
    return S_OK;
  }

  HRESULT GetDevice(const std::wstring& id, std::shared_ptr<AudioEndpoint>& out) override {
    MutexLock lock(owner_.mutex_);
    // The locked variant is needed because mutex_ is already held here. The device is found
    // whatever its state.
    if (HRESULT hr = owner_.TakeFailureLocked(SimAudioStep::GetDevice, id); FAILED(hr)) return hr;
    const SimAudio::Entry* entry = owner_.FindLocked(id);
    if (entry == nullptr) return E_NOTFOUND;
    out = std::make_shared<SimEndpointImpl>(owner_, entry->spec, entry->serial);
    return S_OK;
  }

  HRESULT RegisterEndpointNotificationCallback(AudioNotificationClient* client) override {
    if (client == nullptr) return E_POINTER;
    {
      MutexLock lock(owner_.mutex_);
      // The scripted result is read under mutex_, but the client is added after the lock is
      // released. Registering does not start the notifier thread; the first queued notification
      // does.
      if (FAILED(owner_.registerResult_)) return owner_.registerResult_;
    }
    owner_.clients_.Add(client, client);
    return S_OK;
  }

  HRESULT UnregisterEndpointNotificationCallback(AudioNotificationClient* client) override {
    if (client == nullptr) return E_POINTER;
    return owner_.clients_.RemoveKey(client) ? S_OK : E_INVALIDARG;
  }

 private:
  SimAudio& owner_;
};

// The thread is moved out under the lock and joined outside it, because the notifier must take
// mutex_ again to see shuttingDown_ and exit.
SimAudio::~SimAudio() {
  std::thread notifier;
  {
    MutexLock lock(mutex_);
    shuttingDown_ = true;
    notifier = std::move(notifier_);
  }
  queueCv_.NotifyAll();
  if (notifier.joinable()) notifier.join();
}

HRESULT SimAudio::CreateEndpointEnumerator(std::unique_ptr<AudioEndpointEnumerator>& out) {
  MutexLock lock(mutex_);
  if (FAILED(enumeratorResult_)) return enumeratorResult_;
  ++enumeratorsCreated_;
  out = std::make_unique<SimEndpointEnumerator>(*this);
  return S_OK;
}

// New serials make every stream and endpoint object from the previous list fail IsLive. No
// notifications are queued for this replacement.
void SimAudio::SetEndpoints(std::vector<SimEndpointSpec> endpoints) {
  MutexLock lock(mutex_);
  endpoints_.clear();
  for (SimEndpointSpec& spec : endpoints) endpoints_.push_back({std::move(spec), nextSerial_++});
  roleDefaults_.clear();
}

std::vector<SimEndpointSpec> SimAudio::Endpoints() const {
  MutexLock lock(mutex_);
  std::vector<SimEndpointSpec> out;
  for (const Entry& entry : endpoints_) out.push_back(entry.spec);
  return out;
}

void SimAudio::SetEnumeratorResult(HRESULT hr) {
  MutexLock lock(mutex_);
  enumeratorResult_ = hr;
}

void SimAudio::SetEnumerateResult(HRESULT hr) {
  MutexLock lock(mutex_);
  enumerateResult_ = hr;
}

void SimAudio::SetDefaultEndpointResult(HRESULT hr) {
  MutexLock lock(mutex_);
  defaultResult_ = hr;
}

void SimAudio::SetRegisterResult(HRESULT hr) {
  MutexLock lock(mutex_);
  registerResult_ = hr;
}

void SimAudio::SetFailure(SimAudioStep step, HRESULT hr, int times,
                          const std::wstring& endpointId) {
  MutexLock lock(mutex_);
  std::erase_if(failures_, [&](const FailureRule& rule) {
    return rule.step == step && rule.endpointId == endpointId;
  });
  // Replaces any rule for the same step and endpoint; a success code or a zero count only clears
  // it.
  if (FAILED(hr) && times != 0) failures_.push_back({step, hr, times, endpointId});
}

// Every call is counted, even when no rule matches. The first matching rule in list order decides
// the result; a rule without an endpoint id applies to any endpoint. A positive count runs down
// and removes the rule at zero, while a negative count fails forever.
HRESULT SimAudio::TakeFailureLocked(SimAudioStep step, const std::wstring& endpointId) {
  ++stepCalls_[step];
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->step != step || (!it->endpointId.empty() && it->endpointId != endpointId)) continue;
    const HRESULT hr = it->hr;
    if (it->remaining > 0 && --it->remaining == 0) failures_.erase(it);
    return hr;
  }
  return S_OK;
}

HRESULT SimAudio::TakeFailure(SimAudioStep step, const std::wstring& endpointId) {
  MutexLock lock(mutex_);
  return TakeFailureLocked(step, endpointId);
}

const SimAudio::Entry* SimAudio::FindLocked(const std::wstring& id) const {
  for (const Entry& entry : endpoints_)
    if (entry.spec.id == id) return &entry;
  return nullptr;
}

bool SimAudio::IsLive(std::uint64_t serial) const {
  MutexLock lock(mutex_);
  for (const Entry& entry : endpoints_)
    if (entry.serial == serial) return (entry.spec.state & kDeviceStateActive) != 0;
  return false;
}

void SimAudio::QueueLocked(Notification notification) {
  queue_.push_back(std::move(notification));
  // The notifier starts with the first queued notification and then runs until destruction.
  if (!notifier_.joinable()) notifier_ = std::thread([this] { NotificationThread(); });
  queueCv_.NotifyAll();
}

void SimAudio::NotificationThread() {
  for (;;) {
    Notification notification;
    {
      MutexLock lock(mutex_);
      queueCv_.Wait(mutex_, [this]() REQUIRES(mutex_) { return shuttingDown_ || !queue_.empty(); });
      // The thread returns only once the queue is empty, so notifications queued before shutdown
      // are still delivered.
      if (queue_.empty()) return;
      notification = std::move(queue_.front());
      queue_.pop_front();
    }
    // Clients are called with mutex_ released, so a callback may call back into SimAudio. The sent
    // counter rises once per notification, whatever the number of clients.
    clients_.ForEach([&notification](AudioNotificationClient* client) { notification(*client); });
    notificationsSent_.fetch_add(1);
  }
}

void SimAudio::AddEndpoint(SimEndpointSpec spec) {
  MutexLock lock(mutex_);
  // The id and flow are copied before the spec is moved into endpoints_, since the queued lambdas
  // need them.
  const std::wstring id = spec.id;
  const AudioFlow flow = spec.flow;
  const bool isDefault = spec.isDefault;
  if (isDefault) {
    for (Entry& entry : endpoints_)
      if (entry.spec.flow == flow) entry.spec.isDefault = false;
    // A new default for the flow also drops the flow's role overrides, so every role reports the
    // new endpoint.
    std::erase_if(roleDefaults_, [&](const auto& item) { return item.first.first == flow; });
  }
  endpoints_.push_back({std::move(spec), nextSerial_++});
  QueueLocked([id](AudioNotificationClient& client) { client.OnDeviceAdded(id); });
  if (isDefault) {
    for (AudioRole role : {AudioRole::Console, AudioRole::Multimedia, AudioRole::Communications})
      QueueLocked([flow, role, id](AudioNotificationClient& client) {
        client.OnDefaultDeviceChanged(flow, role, id);
      });
  }
}

void SimAudio::RemoveEndpoint(const std::wstring& id) {
  MutexLock lock(mutex_);
  const auto it = std::find_if(endpoints_.begin(), endpoints_.end(),
                               [&](const Entry& entry) { return entry.spec.id == id; });
  // An unknown id changes nothing and queues nothing.
  if (it == endpoints_.end()) return;
  const AudioFlow flow = it->spec.flow;
  const bool wasDefault = it->spec.isDefault;
  endpoints_.erase(it);
  std::erase_if(roleDefaults_, [&](const auto& item) { return item.second == id; });
  QueueLocked([id](AudioNotificationClient& client) { client.OnDeviceRemoved(id); });
  if (!wasDefault) return;
  // The first active endpoint of the same flow becomes the default. If none is left, the
  // notifications carry an empty id.
  std::wstring next;
  for (Entry& entry : endpoints_) {
    if (entry.spec.flow == flow && (entry.spec.state & kDeviceStateActive)) {
      entry.spec.isDefault = true;
      next = entry.spec.id;
      break;
    }
  }
  for (AudioRole role : {AudioRole::Console, AudioRole::Multimedia, AudioRole::Communications})
    QueueLocked([flow, role, next](AudioNotificationClient& client) {
      client.OnDefaultDeviceChanged(flow, role, next);
    });
}

void SimAudio::SetEndpointState(const std::wstring& id, std::uint32_t state) {
  MutexLock lock(mutex_);
  // The notification is queued whether or not an entry matched.
  for (Entry& entry : endpoints_)
    if (entry.spec.id == id) entry.spec.state = state;
  QueueLocked(
      [id, state](AudioNotificationClient& client) { client.OnDeviceStateChanged(id, state); });
}

void SimAudio::SetDefaultEndpoint(AudioFlow flow, AudioRole role, const std::wstring& id) {
  MutexLock lock(mutex_);
  // Console moves the flow's isDefault flag exclusively to id; an id not in the list leaves the
  // flow with no default. Other roles only record an override.
  if (role == AudioRole::Console) {
    for (Entry& entry : endpoints_)
      if (entry.spec.flow == flow) entry.spec.isDefault = entry.spec.id == id;
  } else {
    roleDefaults_[{flow, role}] = id;
  }
  QueueLocked([flow, role, id](AudioNotificationClient& client) {
    client.OnDefaultDeviceChanged(flow, role, id);
  });
}

void SimAudio::Reset() {
  MutexLock lock(mutex_);
  auto endpoint = [](const wchar_t* id, const wchar_t* name, AudioFlow flow, double frequency) {
    SimEndpointSpec spec{id, name, flow, kDeviceStateActive, false};
    spec.toneFrequency = frequency;
    return spec;
  };
  // nextSerial_ keeps counting, so streams opened before the reset are invalidated. Registered
  // clients are kept.
  endpoints_.clear();
  // The speakers play 440 Hz, the headphones 660 Hz, the microphone hears 1000 Hz.
  endpoints_.push_back(
      {endpoint(L"sim-render-speakers", L"Speakers (Sim Audio)", AudioFlow::Render, 440.0),
       nextSerial_++});
  endpoints_.back().spec.isDefault = true;
  endpoints_.push_back(
      {endpoint(L"sim-render-headphones", L"Headphones (Sim Audio)", AudioFlow::Render, 660.0),
       nextSerial_++});
  endpoints_.push_back(
      {endpoint(L"sim-capture-mic", L"Microphone (Sim Audio)", AudioFlow::Capture, 1000.0),
       nextSerial_++});
  endpoints_.back().spec.isDefault = true;
  roleDefaults_.clear();
  enumeratorResult_ = enumerateResult_ = defaultResult_ = registerResult_ = S_OK;
  failures_.clear();
  stepCalls_.clear();
  initialized_.clear();
  enumeratorsCreated_ = 0;
  queue_.clear();  // changes scripted before the reset are not announced after it
  clientsActivated_.store(0);
  packetsDelivered_.store(0);
  notificationsSent_.store(0);
}

int SimAudio::EnumeratorsCreated() const {
  MutexLock lock(mutex_);
  return enumeratorsCreated_;
}

int SimAudio::RegisteredClients() const {
  return static_cast<int>(clients_.Count());
}

int SimAudio::StepCalls(SimAudioStep step) const {
  MutexLock lock(mutex_);
  const auto it = stepCalls_.find(step);
  return it == stepCalls_.end() ? 0 : it->second;
}

std::vector<SimClientRecord> SimAudio::InitializedClients() const {
  MutexLock lock(mutex_);
  return initialized_;
}

}  // namespace tallowmarch::platform
