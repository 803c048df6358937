/*
 * Re-encodes a clip's video segments into one stream of the clip muxer. The constructor picks
 * CURRENT or QUALITY from the environment, configures a codec context and opens it; QUALITY tries
 * its tiers in turn, on a freshly configured context after each failure. It then allocates the
 * NV12 frame reused for every picture. TranscodeSegment demuxes and decodes one segment and hands
 * each decoded frame to EncodeDecodedFrame, which places it on the clip time line, copies or
 * scales it into that frame, encodes it and writes the packets that are ready. Order:
 * ExportStreamParameters before the muxer header, TranscodeSegment per segment in clip order, then
 * Flush once.
 */
#include "save_reencoder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/wide_text.h"
#include "encoder_options.h"
#include "gpu_encode_context.h"
#include "platform.h"
#include "save_video.h"
#include "system/system.h"

namespace tallowmarch {
namespace {

// 100 ns units; clip times such as segmentOffset, clipTime and videoEnd are kept in this base.
constexpr AVRational kHnsTimeBase{1, 10000000};
// The clip's video counts time in 1/90000 s, like the live segments, so that each frame keeps
// its own time instead of being rounded (and pushed) onto a grid of whole frames.
constexpr AVRational kClipVideoTimeBase{1, 90000};

// Tried in this order; there is no fall-back from QUALITY to CURRENT.
constexpr EncoderOpenProfile kQualityTiers[] = {EncoderOpenProfile::SaveQualityTier2,
                                                EncoderOpenProfile::SaveQualityTier1,
                                                EncoderOpenProfile::SaveQualityTier0};

// Opens `context` with the options chosen for `profile`. On success `taken` names the options
// the encoder accepted, "key=value" separated by spaces, or "no options".
bool OpenWithOptions(AVCodecContext* context, const AVCodec* codec, const std::string& name,
                     EncoderOpenProfile profile, std::wstring& taken) {
  const ffmpeg::Dictionary given = BuildEncoderOptions(name, profile);
  AVDictionary* options = nullptr;
  // avcodec_open2 removes the options it consumes from the dictionary it receives, so it gets a
  // copy and `given` stays whole for the comparison below.
  if (av_dict_copy(&options, given.get(), 0) < 0) throw std::bad_alloc();
  const int result = avcodec_open2(context, codec, &options);
  const ffmpeg::Dictionary leftover(options);  // what the encoder did not take
  if (result < 0) return false;
  taken.clear();
  const AVDictionaryEntry* e = nullptr;
  // An empty key with AV_DICT_IGNORE_SUFFIX walks the entries of `given`; a key still present in
  // `leftover` was not taken. Given a=1 b=2 with b left over, `taken` becomes "a=1".
  while ((e = av_dict_get(given.get(), "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
    if (av_dict_get(leftover.get(), e->key, nullptr, 0) != nullptr) continue;
    taken += (taken.empty() ? L"" : L" ") + Widen(e->key) + L"=" + Widen(e->value);
  }
  if (taken.empty()) taken = L"no options";
  return true;
}

}  // namespace

bool SaveQualityRequested() {
  wchar_t value[8] = {};
  // The length must be exactly 1, so "10" or any longer value is rejected, as is an unset
  // variable.
  return platform::System().GetEnvironmentVariable(L"TALLOWMARCH_SAVE_QUALITY", value, 8) == 1 &&
         value[0] == L'1';
}

SaveReencoder::SaveReencoder(GpuEncodeContext& context, AVFormatContext* output, int streamIndex,
                             int width, int height, int fps, int bitRate)
    : SaveReencoder(context.ffmpegEncoderName, context.logSink, output, streamIndex, width, height,
                    fps, bitRate) {}

SaveReencoder::SaveReencoder(const std::string& encoderName, const LogSink& contextSink,
                             AVFormatContext* output, int streamIndex, int width, int height,
                             int fps, int bitRate)
    : output_(output), streamIndex_(streamIndex), width_(width), height_(height) {
  const AVCodec* codec = avcodec_find_encoder_by_name(encoderName.c_str());
  if (codec == nullptr) throw std::runtime_error("save-time re-encoder: encoder not found");
  const bool quality = SaveQualityRequested();
  // Clamped so that fps 0 or below cannot divide by zero in the frame interval or in the GOP
  // seconds of mode_.
  fps = std::max(fps, 1);

  bool opened = false;
  std::wstring taken;
  // The first open uses this configuration; the QUALITY loop reconfigures only before the later
  // tiers.
  Configure(codec, quality, fps, bitRate);
  if (!quality) {
    opened =
        OpenWithOptions(codec_.get(), codec, encoderName, EncoderOpenProfile::SaveCurrent, taken);
  } else {
    bool first = true;
    // Tiers run 2, 1, 0; the first that opens ends the loop, and `taken` holds the options it
    // accepted.
    for (const EncoderOpenProfile tier : kQualityTiers) {
      if (!first) Configure(codec, quality, fps, bitRate);  // a failed open spoils the context
      first = false;
      opened = OpenWithOptions(codec_.get(), codec, encoderName, tier, taken);
      if (opened) break;
    }
  }
  if (!opened) throw std::runtime_error("save-time re-encoder: avcodec_open2 failed");
  // What the opened encoder was given, not what the profile hoped for.
  mode_ = std::wstring(quality ? L"QUALITY (" : L"CURRENT (") + taken + L", B=" +
          std::to_wstring(codec_->max_b_frames) + L", GOP=" +
          std::to_wstring(codec_->gop_size / fps) + L"s)";

  // bitRate / 1000 truncates to kbit/s: 6500000 prints as 6500kbps.
  if (contextSink) {
    contextSink(L"[DIAG-SAVE-QUALITY] mode=" + mode_ + L" @ " + std::to_wstring(bitRate / 1000) +
                L"kbps");
  }

  // Allocated only after a successful open. av_frame_get_buffer gives frame_ its own NV12 planes
  // of width_ x height_, whose line sizes ConvertInto respects row by row.
  packet_.reset(av_packet_alloc());
  frame_.reset(av_frame_alloc());
  if (!packet_ || !frame_) throw std::bad_alloc();
  frame_->format = AV_PIX_FMT_NV12;
  frame_->width = width_;
  frame_->height = height_;
  if (av_frame_get_buffer(frame_.get(), 0) < 0) throw std::bad_alloc();
}

void SaveReencoder::Configure(const AVCodec* codec, bool quality, int fps, int bitRate) {
  // Each call replaces codec_ with a new context, so a tier that failed to open leaves nothing
  // behind in the next attempt.
  codec_.reset(avcodec_alloc_context3(codec));
  if (!codec_) throw std::bad_alloc();
  codec_->width = width_;
  codec_->height = height_;
  codec_->time_base = kClipVideoTimeBase;
  // One frame in 1/90000 units: 60 fps gives 1500, 30 fps 3000, 144 fps 625.
  frameInterval_ = av_rescale_q(1, AVRational{1, fps}, kClipVideoTimeBase);
  codec_->framerate = AVRational{fps, 1};
  codec_->pix_fmt = AV_PIX_FMT_NV12;
  codec_->bit_rate = bitRate;
  // The peak rate is twice the target, computed in 64 bits so a large bitRate cannot overflow int.
  codec_->rc_max_rate = 2 * static_cast<std::int64_t>(bitRate);
  codec_->rc_buffer_size = RateControlBufferSize(bitRate);
  // GOP in frames: 2 s or 10 s of frames, 120 or 600 at 60 fps.
  codec_->gop_size = (quality ? 10 : 2) * fps;
  codec_->max_b_frames = quality ? 3 : 0;
  codec_->color_primaries = AVCOL_PRI_BT709;
  codec_->color_trc = AVCOL_TRC_BT709;
  codec_->colorspace = AVCOL_SPC_BT709;
  codec_->color_range = AVCOL_RANGE_MPEG;
  // For containers that want global headers, the encoder puts its stream headers in extradata.
  if (output_->oformat->flags & AVFMT_GLOBALHEADER) {
    codec_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
}

void SaveReencoder::ExportStreamParameters(AVStream* stream) {
  if (avcodec_parameters_from_context(stream->codecpar, codec_.get()) < 0) {
    throw std::bad_alloc();
  }
  // The muxer may change stream->time_base when it writes the header, which is why WritePackets
  // rescales each packet to the stream's base.
  stream->time_base = codec_->time_base;
}

void SaveReencoder::EncodeDecodedFrame(const AVFrame* decoded, AVRational sourceTimeBase,
                                       std::int64_t segmentOffset, std::int64_t& firstPts,
                                       std::int64_t& videoEnd) {
  // firstPts is held by the caller per segment: the first decoded timestamp becomes the segment's
  // zero (0 if it has none), and a frame without pts reuses it.
  if (firstPts == AV_NOPTS_VALUE) firstPts = decoded->pts != AV_NOPTS_VALUE ? decoded->pts : 0;
  const std::int64_t sourcePts = decoded->pts != AV_NOPTS_VALUE ? decoded->pts : firstPts;
  // Worked: source base 1/90000, pts 90000 past firstPts and offset 20000000 hns give 10000000 +
  // 20000000 = 30000000 hns, 3 s into the clip.
  const std::int64_t clipTime =
      av_rescale_q(sourcePts - firstPts, sourceTimeBase, kHnsTimeBase) + segmentOffset;
  // Only a frame that would land on the previous one moves, by one tick.
  // (Before the first frame the last timestamp is -1: nothing is placed before 0.)
  const std::int64_t pts = PlacePacket(clipTime, codec_->time_base, lastTimestamp_);
  // lastTimestamp_ belongs to the encoder, so placement also compares the first frame of a segment
  // with the last frame of the one before it.
  lastTimestamp_ = pts;

  // The encoder may still reference the previous picture's buffers; this makes frame_ writable
  // before ConvertInto overwrites it.
  av_frame_make_writable(frame_.get());
  ConvertInto(decoded);
  frame_->pts = pts;
  ffmpeg::Check(avcodec_send_frame(codec_.get(), frame_.get()),
                "save-time re-encoder: the encoder refused a frame");
  WritePackets();
  // videoEnd only grows: at 60 fps the 1500-tick interval adds 166667 hns to the frame's clip
  // time.
  videoEnd =
      std::max(videoEnd, clipTime + av_rescale_q(frameInterval_, codec_->time_base, kHnsTimeBase));
}

void SaveReencoder::ConvertInto(const AVFrame* decoded) {
  const int format = decoded->format;
  // Only NV12 and planar YUV 4:2:0 are handled; any other decoder output stops the transcode.
  if (format != AV_PIX_FMT_NV12 && format != AV_PIX_FMT_YUV420P) {
    throw std::runtime_error("save-time transcode: unexpected decoded pixel format " +
                             std::to_string(format));
  }
  if (decoded->width != width_ || decoded->height != height_) {
    // Another size than the capture's: scaled to the encoder's, never read past the picture.
    if (!scaler_ || scalerWidth_ != decoded->width || scalerHeight_ != decoded->height ||
        scalerFormat_ != format) {
      scaler_.reset(sws_getContext(decoded->width, decoded->height,
                                   static_cast<AVPixelFormat>(format), width_, height_,
                                   AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr, nullptr, nullptr));
      if (!scaler_) throw std::runtime_error("save-time transcode: cannot scale decoded frame");
      scalerWidth_ = decoded->width;
      scalerHeight_ = decoded->height;
      scalerFormat_ = format;
    }
    // The whole source height is converted in one slice into frame_'s NV12 planes at the encoder's
    // size.
    sws_scale(scaler_.get(), decoded->data, decoded->linesize, 0, decoded->height, frame_->data,
              frame_->linesize);
    return;
  }
  // Same size: luma is copied row by row because the two frames' line sizes can differ, width_
  // bytes per row.
  for (int row = 0; row < height_; ++row) {
    std::memcpy(frame_->data[0] + row * frame_->linesize[0],
                decoded->data[0] + row * decoded->linesize[0], static_cast<size_t>(width_));
  }
  // 4:2:0 chroma is half the width and half the rows: 1920x1080 gives 960 UV pairs over 540 rows.
  const int chromaWidth = width_ / 2;
  for (int row = 0; row < height_ / 2; ++row) {
    std::uint8_t* out = frame_->data[1] + row * frame_->linesize[1];
    // An NV12 source already has interleaved UV, so each row copies as 2 x chromaWidth bytes.
    if (format == AV_PIX_FMT_NV12) {
      std::memcpy(out, decoded->data[1] + row * decoded->linesize[1],
                  static_cast<size_t>(2 * chromaWidth));
    } else {
      // A planar source's separate U and V rows are interleaved into NV12 order, U first.
      const std::uint8_t* u = decoded->data[1] + row * decoded->linesize[1];
      const std::uint8_t* v = decoded->data[2] + row * decoded->linesize[2];
      for (int x = 0; x < chromaWidth; ++x) {
        out[2 * x] = u[x];
        out[2 * x + 1] = v[x];
      }
    }
  }
}

void SaveReencoder::WritePackets() {
  AVStream* stream = output_->streams[streamIndex_];
  int received;
  // Receives until the encoder reports a non-zero code; EAGAIN (needs more input) and EOF (after
  // Flush) end the loop normally, any other code raises.
  while ((received = avcodec_receive_packet(codec_.get(), packet_.get())) == 0) {
    // libx264 leaves the duration at 0; one frame interval, so the clip's last frame has a
    // length.
    if (packet_->duration == 0) packet_->duration = frameInterval_;
    // From 1/90000 to the stream's base, which the muxer may have changed.
    av_packet_rescale_ts(packet_.get(), codec_->time_base, stream->time_base);
    packet_->stream_index = streamIndex_;
    // -1 leaves the byte position to the muxer.
    packet_->pos = -1;
    ffmpeg::Check(av_interleaved_write_frame(output_, packet_.get()),
                  "save-time re-encoder: writing a packet failed");
  }
  if (received != AVERROR(EAGAIN) && received != AVERROR_EOF) {
    ffmpeg::Check(received, "save-time re-encoder: the encoder failed");
  }
}

void SaveReencoder::Flush() {
  // A null frame starts draining; WritePackets then receives the held packets, reordered B-frames
  // included, until EOF.
  ffmpeg::Check(avcodec_send_frame(codec_.get(), nullptr),
                "save-time re-encoder: the encoder refused the end of stream");
  WritePackets();
}

void TranscodeSegment(SaveReencoder& encoder, const VideoSegment& segment, std::int64_t clipStart,
                      std::int64_t& videoEnd) {
  SegmentDemuxer input(segment, {"save-time transcode: avformat_open_input failed",
                                 "save-time transcode: find_stream_info failed",
                                 "save-time transcode: no video stream"});
  const AVStream* stream = input.VideoStream();
  const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
  // Null when no decoder exists for the stream's codec; the check below reports that as a failed
  // decoder open.
  ffmpeg::CodecContext context(decoder != nullptr ? avcodec_alloc_context3(decoder) : nullptr);
  if (!context || avcodec_parameters_to_context(context.get(), stream->codecpar) < 0) {
    throw std::runtime_error("save-time transcode: decoder open failed");
  }
  context->thread_count = 4;
  if (avcodec_open2(context.get(), decoder, nullptr) < 0) {
    throw std::runtime_error("save-time transcode: decoder open failed");
  }

  // A segment that starts before the clip start is placed at 0, not cut: its first frame lands on
  // the clip start.
  const std::int64_t segmentOffset = std::max<std::int64_t>(0, segment.startTime - clipStart);
  // Set from the segment's first decoded frame inside EncodeDecodedFrame, then shared by its later
  // frames.
  std::int64_t firstPts = AV_NOPTS_VALUE;
  ffmpeg::Frame frame(av_frame_alloc());
  ffmpeg::Packet packet(av_packet_alloc());
  if (!frame || !packet) throw std::bad_alloc();
  // Receives the frames the decoder has ready after each send, and once more after the final null
  // packet.
  auto encodeReady = [&] {
    while (avcodec_receive_frame(context.get(), frame.get()) == 0) {
      encoder.EncodeDecodedFrame(frame.get(), stream->time_base, segmentOffset, firstPts, videoEnd);
      av_frame_unref(frame.get());
    }
  };
  while (av_read_frame(input.Context(), packet.get()) >= 0) {
    // Packets of other streams, and packets the decoder rejects, are unreferenced and skipped
    // without stopping the read.
    if (packet->stream_index == input.VideoIndex() &&
        avcodec_send_packet(context.get(), packet.get()) == 0) {
      encodeReady();
    }
    av_packet_unref(packet.get());
  }
  // The null packet drains the decoder so its held frames are encoded; the encoder is left open
  // for the next segment.
  avcodec_send_packet(context.get(), nullptr);
  encodeReady();
}

}  // namespace tallowmarch
