/*
 * Turns the H.264 Annex-B packets that a GPU encode context returns into the samples of one
 * in-memory MP4. EncodeFrame hands each frame to the context with a sink that routes every
 * returned packet to WritePacket. Finish drains the context through a sink of the same kind,
 * writes the trailer and hands mp4Bytes out. WritePacket splits each packet into NAL units. On the
 * first packet that holds both an SPS and a PPS, it also builds the avcC record and writes the
 * header. The muxer writes through MemoryWrite and MemorySeek into mp4Bytes at writePos.
 */
#include "qsv_native_segment_encoder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "memory_io.h"

namespace tallowmarch {

// At each position the three-byte form is tried first. At the first zero of 00 00 00 01 that check
// fails because its third byte is 0, and the four-byte check matches, so the index returned is
// where the whole code begins. Fewer than three bytes left gives size.
std::size_t FindAnnexBStartCode(const std::uint8_t* data, std::size_t size, std::size_t start) {
  for (std::size_t i = start;; ++i) {
    if (i + 3 > size) return size;
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
    if (i + 4 <= size && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1) {
      return i;
    }
  }
}

std::vector<NalUnitSpan> SplitAnnexB(const std::uint8_t* data, std::size_t size) {
  std::vector<NalUnitSpan> units;
  std::size_t pos = FindAnnexBStartCode(data, size, 0);
  while (pos < size) {
    // The start code found at pos has a 1 at pos + 2 only in its three-byte form; the four-byte
    // form has a 0 there.
    const std::size_t codeLength = data[pos + 2] == 1 ? 3 : 4;
    const std::size_t start = pos + codeLength;
    const std::size_t next = FindAnnexBStartCode(data, size, start);
    // A start code at the very end of the buffer yields no unit.
    if (start < size) {
      // Example: in 00 00 01 65 AA 00 00 00 00 01 41 the next code is found at index 6, and
      // trimming the zero at index 5 leaves the unit 65 AA of size 2.
      std::size_t end = next;
      while (end > start && data[end - 1] == 0) --end;  // zeros before the next start code
      if (end > start) {
        // The type is the low five bits of the NAL header, so 0x65 gives 5 (IDR) and 0x67 gives 7
        // (SPS).
        units.push_back({data + start, end - start, static_cast<std::uint8_t>(data[start] & 0x1F)});
      }
    }
    pos = next;
  }
  return units;
}

std::vector<std::uint8_t> BuildAvcDecoderConfig(const std::vector<std::uint8_t>& sps,
                                                const std::vector<std::uint8_t>& pps) {
  // sps[0] is the NAL header, so bytes 1 to 3 are the profile, the constraint flags and the level,
  // which are copied into the record.
  const bool full = sps.size() >= 4;
  std::vector<std::uint8_t> record;
  // Eleven bytes are fixed: the six header bytes, two 2-byte length fields and the PPS count.
  record.reserve(11 + sps.size() + pps.size());
  record.push_back(1);                   // configurationVersion
  record.push_back(full ? sps[1] : 66);  // profile (Baseline when unknown)
  record.push_back(full ? sps[2] : 0);   // compatibility flags
  record.push_back(full ? sps[3] : 31);  // level (3.1 when unknown)
  record.push_back(0xFF);                // reserved bits, 4-byte lengths
  record.push_back(0xE1);                // reserved bits, one SPS
  // Lengths are 16-bit big-endian, so a 25-byte SPS is written as 00 19.
  record.push_back(static_cast<std::uint8_t>(sps.size() >> 8));
  record.push_back(static_cast<std::uint8_t>(sps.size()));
  record.insert(record.end(), sps.begin(), sps.end());
  record.push_back(1);  // one PPS
  record.push_back(static_cast<std::uint8_t>(pps.size() >> 8));
  record.push_back(static_cast<std::uint8_t>(pps.size()));
  record.insert(record.end(), pps.begin(), pps.end());
  return record;
}

std::vector<std::uint8_t> AnnexBToLengthPrefixed(const std::vector<NalUnitSpan>& units) {
  // This first pass sizes the sample exactly, so the second pass never reallocates.
  std::size_t total = 0;
  for (const NalUnitSpan& unit : units) {
    if (unit.type != kNalTypeSps && unit.type != kNalTypePps) total += 4 + unit.size;
  }
  std::vector<std::uint8_t> sample;
  sample.reserve(total);
  for (const NalUnitSpan& unit : units) {
    // Parameter sets live in the avcC record; everything else (SEI, delimiters) stays.
    if (unit.type == kNalTypeSps || unit.type == kNalTypePps) continue;
    // The 4-byte big-endian length matches the length size the avcC record declares; a 300-byte
    // unit gets 00 00 01 2C.
    const auto n = static_cast<std::uint32_t>(unit.size);
    sample.push_back(static_cast<std::uint8_t>(n >> 24));
    sample.push_back(static_cast<std::uint8_t>(n >> 16));
    sample.push_back(static_cast<std::uint8_t>(n >> 8));
    sample.push_back(static_cast<std::uint8_t>(n));
    sample.insert(sample.end(), unit.data, unit.data + unit.size);
  }
  return sample;
}

QsvNativeSegmentEncoder::QsvNativeSegmentEncoder(GpuEncodeContext* context, std::uint32_t width,
                                                 std::uint32_t height, std::uint32_t fps,
                                                 std::uint32_t /*bitrate*/)
    : gpuContext(context), fps(fps) {
  if (gpuContext == nullptr) throw std::runtime_error("Segment encoder without encode context");

  // The encoder itself is the opaque pointer that the static I/O callbacks cast back, which is why
  // copying is deleted.
  OpenMemoryMp4Muxer(this, &QsvNativeSegmentEncoder::MemoryWrite,
                     &QsvNativeSegmentEncoder::MemorySeek, ioContext, formatContext);

  stream = avformat_new_stream(formatContext.get(), nullptr);
  if (stream == nullptr) throw std::runtime_error("avformat_new_stream failed");
  stream->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  stream->codecpar->codec_id = AV_CODEC_ID_H264;
  stream->codecpar->width = static_cast<int>(width);
  stream->codecpar->height = static_cast<int>(height);
  // Packet timestamps count frames in 1/fps units and are rescaled into whatever time_base the
  // stream has by the time they are written.
  stream->time_base = AVRational{1, static_cast<int>(fps)};
  // The header waits for the first packet: it needs that packet's SPS and PPS.
}

QsvNativeSegmentEncoder::~QsvNativeSegmentEncoder() {
  // No trailer: an unfinished segment is dropped. The context is not touched.
  formatContext.reset();
  ioContext.reset();
}

bool QsvNativeSegmentEncoder::EncodeFrame(const platform::TexturePtr& source,
                                          std::int64_t timestamp,
                                          const std::atomic<bool>* framePending) {
  // Each call made while firstFramePending is set overwrites firstTimestamp, so it holds the
  // timestamp of the latest such call.
  if (firstFramePending) firstTimestamp = timestamp;
  return gpuContext->EncodeQsvNative(source, timestamp, framePending, firstFramePending,
                                     ForwardEncodedQsvPacket());
}

PacketSink QsvNativeSegmentEncoder::ForwardEncodedQsvPacket() {
  // The sink captures this and discards WritePacket's result, so it must not be called after the
  // encoder is destroyed.
  return [this](const std::uint8_t* data, std::uint32_t length) { WritePacket(data, length); };
}

PacketSink QsvNativeSegmentEncoder::ForwardDrainedQsvPacket() {
  return [this](const std::uint8_t* data, std::uint32_t length) { WritePacket(data, length); };
}

bool QsvNativeSegmentEncoder::WritePacket(const std::uint8_t* data, std::size_t length) {
  const std::vector<NalUnitSpan> units = SplitAnnexB(data, length);

  if (!headerWritten) {
    // Until a header exists, a packet without both an SPS and a PPS is dropped and not counted as
    // a frame. When a packet holds several of either, the last one is used.
    const NalUnitSpan* sps = nullptr;
    const NalUnitSpan* pps = nullptr;
    for (const NalUnitSpan& unit : units) {
      if (unit.type == kNalTypeSps) sps = &unit;
      if (unit.type == kNalTypePps) pps = &unit;
    }
    if (sps == nullptr || pps == nullptr) return false;
    const std::vector<std::uint8_t> record = BuildAvcDecoderConfig(
        {sps->data, sps->data + sps->size}, {pps->data, pps->data + pps->size});
    AVCodecParameters* parameters = stream->codecpar;
    av_freep(&parameters->extradata);  // an earlier packet's, when its header failed
    parameters->extradata_size = 0;
    // FFmpeg reads up to AV_INPUT_BUFFER_PADDING_SIZE (64) bytes past extradata.
    parameters->extradata =
        static_cast<std::uint8_t*>(av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (parameters->extradata == nullptr) return false;
    std::memcpy(parameters->extradata, record.data(), record.size());
    parameters->extradata_size = static_cast<int>(record.size());
    // A failed header leaves headerWritten false, so the next packet with parameter sets retries,
    // and the av_freep above releases this attempt's extradata.
    if (avformat_write_header(formatContext.get(), nullptr) < 0) return false;
    headerWritten = true;
  }

  const std::vector<std::uint8_t> sample = AnnexBToLengthPrefixed(units);
  if (sample.empty()) return true;  // parameter sets only

  ffmpeg::Packet packet(av_packet_alloc());
  if (!packet || av_new_packet(packet.get(), static_cast<int>(sample.size())) < 0) return false;
  std::memcpy(packet->data, sample.data(), sample.size());
  const AVRational frameInterval{1, static_cast<int>(fps)};
  // avformat_write_header may replace the stream's time_base, hence the rescale. At 30 fps with a
  // time_base of 1/15360, frame 5 gets pts 5 × 15360 / 30 = 2560 and a duration of 512.
  packet->pts = av_rescale_q(frameCount, frameInterval, stream->time_base);
  // DTS equals PTS, so samples are written in presentation order with no reordering.
  packet->dts = packet->pts;
  // Without a duration the segment's last frame would have no length.
  packet->duration = av_rescale_q(1, frameInterval, stream->time_base);
  // IDR samples are the MP4's sync samples: without them players cannot seek the segment.
  if (std::any_of(units.begin(), units.end(),
                  [](const NalUnitSpan& unit) { return unit.type == kNalTypeIdr; })) {
    packet->flags |= AV_PKT_FLAG_KEY;
  }
  packet->stream_index = stream->index;
  av_interleaved_write_frame(formatContext.get(), packet.get());
  // frameCount advances once per muxed sample and sets the next sample's time.
  ++frameCount;
  return true;
}

VideoSegment QsvNativeSegmentEncoder::Finish() {
  // The drain comes before the trailer, because no sample can be muxed after the trailer is
  // written.
  gpuContext->DrainQsvNative(ForwardDrainedQsvPacket());
  if (headerWritten) av_write_trailer(formatContext.get());

  return HandOutSegment(mp4Bytes, frameCount, firstTimestamp, false);
}

int QsvNativeSegmentEncoder::MemoryWrite(void* opaque, std::uint8_t* data, int size) {
  auto* self = static_cast<QsvNativeSegmentEncoder*>(opaque);
  // MemoryIoWrite and MemoryIoSeek share writePos, so a seek moves where the next write lands
  // within mp4Bytes.
  return MemoryIoWrite(self->mp4Bytes, self->writePos, data, size);
}

std::int64_t QsvNativeSegmentEncoder::MemorySeek(void* opaque, std::int64_t offset, int whence) {
  auto* self = static_cast<QsvNativeSegmentEncoder*>(opaque);
  return MemoryIoSeek(self->mp4Bytes, self->writePos, offset, whence);
}

}  // namespace tallowmarch
