/*
 * Copies the video packets of segments held in memory into a clip's output stream. MemoryReader
 * supplies FFmpeg's read and seek callbacks over one segment's bytes. SegmentDemuxer opens the
 * segment through those callbacks and finds its video stream. RemuxSegment then reads each packet,
 * places it on the clip's time line (100-ns ticks) through PlacePacket and writes it. The caller
 * carries lastWritten and videoEnd from one RemuxSegment call to the next, so timestamps keep
 * increasing across segments.
 */
#include "save_video.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace tallowmarch {
namespace {

constexpr int kIoBufferBytes = 32768;
// The clip's time line: 100-ns ticks, the unit of segment.startTime and clipStart.
constexpr AVRational kHnsTimeBase{1, 10000000};

// A segment without a byte buffer reads as empty, so its first Read returns AVERROR_EOF.
const std::vector<std::uint8_t>& NoBytes() {
  static const std::vector<std::uint8_t> empty;
  return empty;
}

}  // namespace

int MemoryReader::Read(void* opaque, std::uint8_t* buffer, int size) {
  auto* reader = static_cast<MemoryReader*>(opaque);
  const std::uint64_t total = reader->bytes->size();
  // A seek may leave position past the end; any later read then reports end of file.
  if (reader->position >= total || size <= 0) return AVERROR_EOF;
  // Example: with 100 bytes, position 90 and size 32768, n is 10.
  const std::uint64_t n =
      std::min<std::uint64_t>(total - reader->position, static_cast<std::uint64_t>(size));
  std::memcpy(buffer, reader->bytes->data() + reader->position, n);
  reader->position += n;
  return static_cast<int>(n);
}

std::int64_t MemoryReader::Seek(void* opaque, std::int64_t offset, int whence) {
  auto* reader = static_cast<MemoryReader*>(opaque);
  const auto size = static_cast<std::int64_t>(reader->bytes->size());
  std::int64_t target;
  switch (whence) {
    case AVSEEK_SIZE:
      return size;
    case SEEK_SET:
      target = offset;
      break;
    case SEEK_CUR:
      target = static_cast<std::int64_t>(reader->position) + offset;
      break;
    case SEEK_END:
      target = size + offset;
      break;
    default:
      return -1;  // AVSEEK_FORCE and other flag bits included
  }
  // A negative target fails and leaves position unchanged; a target past the end is accepted.
  if (target < 0) return -1;
  reader->position = static_cast<std::uint64_t>(target);
  return target;
}

SegmentDemuxer::SegmentDemuxer(const VideoSegment& segment, const Errors& errors)
    : keepAlive_(segment.bytes) {
  // keepAlive_ holds the shared bytes, so reader_.bytes stays valid as long as the demuxer.
  reader_.bytes = keepAlive_ ? keepAlive_.get() : &NoBytes();
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
  if (buffer == nullptr) throw std::bad_alloc();
  // Write flag 0 with no write callback makes the context read-only.
  io_.reset(avio_alloc_context(buffer, kIoBufferBytes, 0, &reader_, &MemoryReader::Read, nullptr,
                               &MemoryReader::Seek));
  if (!io_) {
    av_free(buffer);
    throw std::bad_alloc();
  }
  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) throw std::bad_alloc();
  raw->pb = io_.get();
  // Marks pb as caller-owned, so closing the input leaves io_ to its own handle.
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  // On failure the library frees the context (not our I/O context).
  if (avformat_open_input(&raw, nullptr, nullptr, nullptr) < 0) {
    throw SegmentOpenError(errors.open);
  }
  // The handle takes the context only after a successful open, because a failed open has already
  // freed it.
  demuxer_.reset(raw);
  if (errors.streamInfo != nullptr && avformat_find_stream_info(demuxer_.get(), nullptr) < 0) {
    throw SegmentOpenError(errors.streamInfo);
  }
  videoIndex_ = av_find_best_stream(demuxer_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (videoIndex_ < 0) throw SegmentOpenError(errors.noVideo);
}

std::int64_t PlacePacket(std::int64_t clipTime, AVRational timeBase, std::int64_t lastWritten) {
  // Example: 333333 ticks at 1/90000 is 3000; with lastWritten 3000 the result is 3001.
  const std::int64_t own = av_rescale_q(clipTime, kHnsTimeBase, timeBase);
  // The muxer refuses a packet that does not move forward, and a lost key frame would spoil
  // the rest of its segment.
  if (lastWritten != AV_NOPTS_VALUE && own <= lastWritten) return lastWritten + 1;
  return own;
}

void RemuxSegment(const VideoSegment& segment, AVFormatContext* output, int streamIndex,
                  std::int64_t clipStart, std::int64_t& videoEnd, std::int64_t& lastWritten) {
  SegmentDemuxer input(segment, {"avformat_open_input failed for segment passthrough", nullptr,
                                 "no video stream in segment for passthrough"});
  const AVStream* inStream = input.VideoStream();
  const AVStream* outStream = output->streams[streamIndex];
  // A segment that starts before the clip is placed at offset 0.
  const std::int64_t segmentOffset = std::max<std::int64_t>(0, segment.startTime - clipStart);
  std::int64_t firstPts = AV_NOPTS_VALUE;
  ffmpeg::Packet packet(av_packet_alloc());
  if (!packet) throw std::bad_alloc();

  // Any negative result ends the loop, whether it means end of data or a read error.
  while (av_read_frame(input.Context(), packet.get()) >= 0) {
    if (packet->stream_index != input.VideoIndex()) {
      av_packet_unref(packet.get());
      continue;
    }
    // Without a pts the dts gives the packet's time.
    const std::int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if (pts == AV_NOPTS_VALUE) {  // nowhere to place it on the time line
      av_packet_unref(packet.get());
      continue;
    }
    if (firstPts == AV_NOPTS_VALUE) firstPts = pts;
    // The segment's first frame is its start time; every frame keeps its own capture time.
    const std::int64_t clipTime =
        av_rescale_q(pts - firstPts, inStream->time_base, kHnsTimeBase) + segmentOffset;
    const std::int64_t ts = PlacePacket(clipTime, outStream->time_base, lastWritten);
    // If the packet was moved, its end is measured from the time actually written; otherwise from
    // the exact clipTime, which avoids a round trip through the coarser base.
    const bool moved = ts != av_rescale_q(clipTime, kHnsTimeBase, outStream->time_base);
    lastWritten = ts;
    packet->pts = ts;
    packet->dts = ts;  // live segments have no B-frames
    packet->duration = av_rescale_q(packet->duration, inStream->time_base, outStream->time_base);
    const std::int64_t frameEnd =
        (moved ? av_rescale_q(ts, outStream->time_base, kHnsTimeBase) : clipTime) +
        av_rescale_q(packet->duration, outStream->time_base, kHnsTimeBase);
    packet->stream_index = streamIndex;
    // The input byte position means nothing in the output file.
    packet->pos = -1;
    ffmpeg::Check(av_interleaved_write_frame(output, packet.get()),
                  "writing a segment packet failed");
    // videoEnd only grows, so it ends at the latest frame end over all segments.
    videoEnd = std::max(videoEnd, frameEnd);
  }
}

}  // namespace tallowmarch
