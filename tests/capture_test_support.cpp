/*
 * Demuxes an in-memory MP4 segment with FFmpeg by handing it a custom I/O context whose read and
 * seek callbacks walk a byte vector. From stream 0 it collects the size, codec name, time base and
 * each packet's pts in file order. FrameSlots demuxes each segment in turn and places every frame
 * on the frame grid through FrameSlotAt.
 */
#include "capture_test_support.h"

#include <cmath>
#include <cstring>
#include <memory>

extern "C" {
#include <libavformat/avformat.h>
}

#include "clip_window.h"
#include "ffmpeg_handles.h"
#include "frame_intake.h"

namespace tallowmarch::testing {

namespace {

// Cursor over bytes that the caller keeps alive for the whole demux.
struct Reader {
  const std::vector<std::uint8_t>* bytes;
  std::int64_t pos = 0;
};

int Read(void* opaque, std::uint8_t* buffer, int size) {
  auto* r = static_cast<Reader*>(opaque);
  const std::int64_t left = static_cast<std::int64_t>(r->bytes->size()) - r->pos;
  // End of data returns AVERROR_EOF, which ends the av_read_frame loop in DemuxSegment.
  if (left <= 0) return AVERROR_EOF;
  const int n = static_cast<int>(std::min<std::int64_t>(left, size));
  std::memcpy(buffer, r->bytes->data() + r->pos, static_cast<size_t>(n));
  r->pos += n;
  return n;
}

std::int64_t Seek(void* opaque, std::int64_t offset, int whence) {
  auto* r = static_cast<Reader*>(opaque);
  const auto size = static_cast<std::int64_t>(r->bytes->size());
  // AVSEEK_SIZE asks only for the length; masking whence with 3 drops flag bits ORed into it.
  if (whence == AVSEEK_SIZE) return size;
  std::int64_t target = offset;
  if ((whence & 3) == SEEK_CUR) target = r->pos + offset;
  if ((whence & 3) == SEEK_END) target = size + offset;
  // Negative targets are refused, but a target past the end is kept and the next Read returns EOF.
  if (target < 0) return -1;
  r->pos = target;
  return target;
}

}  // namespace

DemuxedVideo DemuxSegment(const std::vector<std::uint8_t>& bytes) {
  DemuxedVideo out;
  Reader reader{&bytes};
  auto* buffer = static_cast<unsigned char*>(av_malloc(4096));
  ffmpeg::IoContext io(avio_alloc_context(buffer, 4096, 0, &reader, Read, nullptr, Seek));
  AVFormatContext* raw = avformat_alloc_context();
  raw->pb = io.get();
  // On failure avformat_open_input frees the context, so ownership passes to InputFormat only
  // after success; out.ok stays false.
  if (avformat_open_input(&raw, nullptr, nullptr, nullptr) < 0) return out;
  ffmpeg::InputFormat format(raw);
  if (avformat_find_stream_info(format.get(), nullptr) < 0) return out;
  if (format->nb_streams < 1) return out;
  AVStream* stream = format->streams[0];
  out.width = stream->codecpar->width;
  out.height = stream->codecpar->height;
  out.codec = avcodec_get_name(stream->codecpar->codec_id);
  out.timeBase = av_q2d(stream->time_base);
  ffmpeg::Packet packet(av_packet_alloc());
  bool first = true;
  while (av_read_frame(format.get(), packet.get()) >= 0) {
    if (packet->stream_index == 0) {
      // Only the first packet of stream 0 sets firstIsKey.
      if (first) out.firstIsKey = (packet->flags & AV_PKT_FLAG_KEY) != 0;
      first = false;
      out.pts.push_back(packet->pts);
    }
    av_packet_unref(packet.get());
  }
  out.ok = true;
  return out;
}

std::vector<std::int64_t> FrameSlots(const std::deque<VideoSegment>& segments, std::int64_t origin,
                                     std::uint32_t fps) {
  std::vector<std::int64_t> slots;
  for (const VideoSegment& segment : segments) {
    const DemuxedVideo video = DemuxSegment(*segment.bytes);
    for (const std::int64_t pts : video.pts) {  // a segment starts at its first frame's time
      // Example: pts 3000 ticks after the first at a time base of 1/90000 gives 0.0333 s, which
      // llround turns into 333333 ticks of 100 ns past startTime.
      const double since = static_cast<double>(pts - video.pts.front()) * video.timeBase;
      slots.push_back(FrameSlotAt(segment.startTime + std::llround(since * 1e7), origin, fps));
    }
  }
  return slots;
}

}  // namespace tallowmarch::testing
