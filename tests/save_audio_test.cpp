// Save-time sound: the soft limiter, resampling of device formats to the mix format, mixing at
// the clip offset, and the AAC encoder's framing.
#include "save_audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "hresult_error.h"
#include "save_test_support.h"

namespace tallowmarch {
namespace {

using test::MakeTone;
using test::WaveFormatBytes;

// Hands the resampler a pointer to the record and its full byte size, so a short or extensible
// record can be checked against its length, then turns the returned mix-format bytes into
// interleaved stereo floats at 48 kHz.
std::vector<float> Resample(const std::vector<std::uint8_t>& format,
                            const std::vector<std::uint8_t>& pcm) {
  return BytesToFloats(ResampleToMixFormat(pcm,
                                           reinterpret_cast<const WAVEFORMATEX*>(format.data()),
                                           static_cast<std::uint32_t>(format.size())));
}

// Copies rather than casts, so a caller can edit the header and write it back; the record must
// hold at least sizeof(WAVEFORMATEX) bytes.
WAVEFORMATEX Header(const std::vector<std::uint8_t>& format) {
  WAVEFORMATEX header;
  std::memcpy(&header, format.data(), sizeof header);
  return header;
}

// The middle second, away from the resampler's edges.
std::vector<float> Middle(const std::vector<float>& mono) {
  // Frames 12000 to 60000 at 48 kHz run from 0.25 s to 1.25 s. The input needs at least 60000
  // samples, which the 1.5 s tones below give at about 72000.
  return {mono.begin() + 12000, mono.begin() + 60000};
}

// Up to 0.8 a sample passes unchanged. Above it the curve is 0.8 + 0.2 × tanh((x − 0.8) / 0.2),
// mirrored for negatives. For 1.0, tanh(1) = 0.76159, and 0.2 times that is 0.15232, giving
// 0.95232. For 1.5, tanh(3.5) = 0.99818 gives 0.99964. At 10, tanh rounds to 1 in float, so the
// output is exactly full scale, and NaN becomes silence.
TEST(SoftLimit, PassesQuietSamplesAndBendsLoudOnesBelowFullScale) {
  EXPECT_EQ(SoftLimit(0.5f), 0.5f);
  EXPECT_EQ(SoftLimit(0.8f), 0.8f);
  EXPECT_EQ(SoftLimit(-0.8f), -0.8f);
  EXPECT_NEAR(SoftLimit(0.81f), 0.80999, 1e-5);
  EXPECT_NEAR(SoftLimit(0.9f), 0.89242, 1e-5);
  EXPECT_NEAR(SoftLimit(1.0f), 0.95232, 1e-5);
  EXPECT_NEAR(SoftLimit(-1.0f), -0.95232, 1e-5);
  EXPECT_NEAR(SoftLimit(1.5f), 0.99964, 1e-5);
  EXPECT_EQ(SoftLimit(10.0f), 1.0f);
  EXPECT_EQ(SoftLimit(NAN), 0.0f);
  // Single precision all the way: the same operations in float, bit for bit.
  const float k = 1.0f - 0.8f;
  // k is 0.2 as computed in float, and std::tanh takes its float overload here, so EXPECT_EQ holds
  // only if SoftLimit does no step in double.
  EXPECT_EQ(SoftLimit(1.1f), 0.8f + k * std::tanh((1.1f - 0.8f) / k));
  EXPECT_NEAR(SoftLimit(1.1f), 0.981, 1e-3);
}

// 384000 is 48000 frames of 8 bytes, the block of two 32-bit floats. cbSize 22 counts the
// extensible tail after the base record, and mask 3 is front left plus front right.
TEST(MixFormat, IsExtensibleStereoFloatAt48k) {
  const WAVEFORMATEXTENSIBLE f = MakeMixFormat();
  EXPECT_EQ(f.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
  EXPECT_EQ(f.Format.nChannels, 2);
  EXPECT_EQ(f.Format.nSamplesPerSec, 48000u);
  EXPECT_EQ(f.Format.nAvgBytesPerSec, 384000u);
  EXPECT_EQ(f.Format.nBlockAlign, 8);
  EXPECT_EQ(f.Format.wBitsPerSample, 32);
  EXPECT_EQ(f.Format.cbSize, 22);
  EXPECT_EQ(f.Samples.wValidBitsPerSample, 32);
  EXPECT_EQ(f.dwChannelMask, 3u);
  EXPECT_TRUE(f.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
}

// A piece is a tenth of nAvgBytesPerSec, rounded down to whole nBlockAlign blocks. For 44.1 kHz
// 16-bit stereo, 176400 / 10 = 17640, exactly 4410 blocks of 4. For 48 kHz float stereo, 384000 /
// 10 = 38400.
TEST(Resampler, PiecesAreAboutATenthOfASecondInWholeBlocks) {
  EXPECT_EQ(ResamplerPieceBytes(Header(WaveFormatBytes(WAVE_FORMAT_PCM, 2, 44100, 16))), 17640u);
  EXPECT_EQ(ResamplerPieceBytes(Header(WaveFormatBytes(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32))),
            38400u);
  // 22050 Hz 24-bit mono: a tenth of 66150 is 6615, cut to 2205 whole blocks.
  EXPECT_EQ(ResamplerPieceBytes(Header(WaveFormatBytes(WAVE_FORMAT_PCM, 1, 22050, 24))), 6615u);
  // 11025 Hz 5.1 16-bit: 13230 bytes a tenth, 1102 blocks of 12.
  EXPECT_EQ(ResamplerPieceBytes(Header(WaveFormatBytes(WAVE_FORMAT_PCM, 6, 11025, 16))), 13224u);

  // Below 10 blocks per second nothing is fed: the source adds nothing.
  std::vector<std::uint8_t> slow = WaveFormatBytes(WAVE_FORMAT_PCM, 2, 44100, 16);
  WAVEFORMATEX header = Header(slow);
  // With blocks of 4 bytes, 36 bytes a second gives a tenth of 3 bytes. That is less than one
  // block, so the piece size rounds down to 0.
  header.nAvgBytesPerSec = 36;
  std::memcpy(slow.data(), &header, sizeof header);
  EXPECT_EQ(ResamplerPieceBytes(header), 0u);
  // Even 17640 bytes of input yield no output once the piece size is 0.
  EXPECT_TRUE(Resample(slow, std::vector<std::uint8_t>(17640, 1)).empty());
}

// One device format to feed the resampler: a label for SCOPED_TRACE, the raw format record, and
// the tone's peak level.
struct ResampleCase {
  const char* name;
  std::vector<std::uint8_t> format;
  double amplitude;
};

// The nine formats cover 8-, 16-, 24- and 32-bit integer, float, mono and stereo, plus extensible
// records with a mask or with 24 valid bits in 32. Each carries a 1 kHz tone at peak 0.5, so each
// output channel should read about 0.5 / √2 = 0.354 RMS.
TEST(Resampler, DeviceFormatsReach48kStereoWithTheirToneAndLength) {
  const std::vector<ResampleCase> cases = {
      {"44.1k s16 stereo", WaveFormatBytes(WAVE_FORMAT_PCM, 2, 44100, 16), 0.5},
      {"48k float stereo", WaveFormatBytes(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32), 0.5},
      {"96k s24 stereo", WaveFormatBytes(WAVE_FORMAT_PCM, 2, 96000, 24), 0.5},
      {"16k s16 mono", WaveFormatBytes(WAVE_FORMAT_PCM, 1, 16000, 16), 0.5},
      {"48k u8 stereo", WaveFormatBytes(WAVE_FORMAT_PCM, 2, 48000, 8), 0.5},
      {"44.1k s32 stereo", WaveFormatBytes(WAVE_FORMAT_PCM, 2, 44100, 32), 0.5},
      {"48k float ext stereo", WaveFormatBytes(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32, true, 0x3),
       0.5},
      {"44.1k s24-in-32 ext stereo", WaveFormatBytes(WAVE_FORMAT_PCM, 2, 44100, 32, true, 0x3, 24),
       0.5},
      {"48k float ext mono", WaveFormatBytes(WAVE_FORMAT_IEEE_FLOAT, 1, 48000, 32, true, 0x4), 0.5},
  };
  for (const ResampleCase& c : cases) {
    SCOPED_TRACE(c.name);
    // MakeTone writes the same sample to every channel, so a mono source and both sides of a
    // stereo one carry the same sine.
    const std::vector<float> out = Resample(c.format, MakeTone(c.format, 1.5, 1000.0, c.amplitude));
    // 1.5 s at 48 kHz, give or take the resampler's rounding.
    EXPECT_NEAR(static_cast<double>(out.size() / 2), 72000.0, 4.0);
    // Each output channel is measured on its own, so a source that reached only one side would
    // fail.
    for (int ch = 0; ch < 2; ++ch) {
      const std::vector<float> middle = Middle(test::Channel(out, ch));
      EXPECT_NEAR(test::DominantFrequency(middle, 48000), 1000.0, 2.0);
      // Mono is heard in both ears at its own level, stereo keeps its level.
      EXPECT_NEAR(test::Rms(middle), c.amplitude / std::sqrt(2.0), 0.01);
    }
  }
}

// All six channels carry the same 0.3 sine. Each side is expected at 0.3 × (1 + 2 × 0.7071) ≈
// 0.724 peak, or about 0.512 RMS.
TEST(Resampler, FivePointOneIsDownmixedToStereoWithTheTone) {
  const auto format = WaveFormatBytes(WAVE_FORMAT_PCM, 6, 48000, 16, true, 0x3F);
  const std::vector<float> out = Resample(format, MakeTone(format, 1.5, 440.0, 0.3));
  EXPECT_NEAR(static_cast<double>(out.size() / 2), 72000.0, 4.0);
  for (int ch = 0; ch < 2; ++ch) {
    const std::vector<float> middle = Middle(test::Channel(out, ch));
    EXPECT_NEAR(test::DominantFrequency(middle, 48000), 440.0, 2.0);
    // Front, centre and surround of each side at -3 dB; peaks are the limiter's business.
    EXPECT_NEAR(test::Rms(middle), 0.3 * (1.0 + 2.0 * std::sqrt(0.5)) / std::sqrt(2.0), 0.02);
  }
  // A mask that does not match the channel count falls back to the count's default layout.
  const auto odd = WaveFormatBytes(WAVE_FORMAT_PCM, 6, 48000, 16, true, 0x3);
  // Mask 0x3 names two speakers for six channels, yet the source is still taken: 0.5 s gives about
  // 24000 output frames.
  EXPECT_NEAR(static_cast<double>(Resample(odd, MakeTone(odd, 0.5, 440.0, 0.3)).size() / 2),
              24000.0, 4.0);
}

// Each bad record must throw hresult_error with the fixed code, the common prefix and a reason
// naming the bad field. A call that returns instead is a test failure.
TEST(Resampler, FormatsItCannotTakeRaiseTheSaveErrorWithTheReason) {
  auto expectRejected = [](std::vector<std::uint8_t> format, const char* reason) {
    SCOPED_TRACE(reason);
    try {
      Resample(format, std::vector<std::uint8_t>(4800, 0));
      ADD_FAILURE() << "accepted";
    } catch (const hresult_error& e) {
      EXPECT_EQ(static_cast<std::uint32_t>(e.code()), 0xC00D36B4u);
      EXPECT_NE(e.message().find("audio resampler: unsupported device format"), std::string::npos);
      EXPECT_NE(e.message().find(reason), std::string::npos) << e.message();
    }
  };
  auto zeroAlign = WaveFormatBytes(WAVE_FORMAT_PCM, 2, 48000, 16);
  // Bytes 12 and 13 hold nBlockAlign in the WAVEFORMATEX layout.
  zeroAlign[12] = zeroAlign[13] = 0;
  expectRejected(zeroAlign, "block alignment of 0");
  // 12 bits over two channels still gives a whole block of 3 bytes, so the reason reported is the
  // bit depth itself.
  expectRejected(WaveFormatBytes(WAVE_FORMAT_PCM, 2, 48000, 12), "integer PCM of 12 bits");
  expectRejected(WaveFormatBytes(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 16), "float PCM of 16 bits");
  expectRejected(WaveFormatBytes(2 /* ADPCM */, 2, 48000, 16), "format tag 2");
  expectRejected(WaveFormatBytes(WAVE_FORMAT_PCM, 0, 48000, 16), "0 channels");
  expectRejected(WaveFormatBytes(WAVE_FORMAT_PCM, 2, 0, 16), "sample rate of 0");
  auto truncated = WaveFormatBytes(WAVE_FORMAT_PCM, 2, 48000, 16);
  // Ten bytes is shorter than the base record, and the reason reported is that size, not any
  // field.
  truncated.resize(10);
  expectRejected(truncated, "format record of 10 bytes");
  auto shortExtensible = WaveFormatBytes(WAVE_FORMAT_PCM, 2, 48000, 16, true, 3);
  // The header still says extensible with cbSize 22, but the record stops at 30 bytes, short of
  // the full extensible one.
  shortExtensible.resize(30);
  expectRejected(shortExtensible, "extensible format record of 30 bytes");
  auto badSubFormat = WaveFormatBytes(WAVE_FORMAT_PCM, 2, 48000, 16, true, 3);
  // Byte 24 is the first byte of SubFormat, after the 18-byte base, the valid-bits word and the
  // 4-byte channel mask. Changing it leaves a GUID that is neither PCM nor float.
  badSubFormat[24] = 0x55;
  expectRejected(badSubFormat, "sub-format");
  // Nothing to resample: nothing is checked or created.
  EXPECT_TRUE(Resample(zeroAlign, {}).empty());
}

// Ten bytes make two whole floats, and the last two bytes are dropped. The middle chunk of three
// keeps its default null bytes pointer and is skipped, so the concatenation is just 1, 2, 3.
TEST(AudioBytes, ConcatSkipsEmptyChunksAndFloatsDropATornTail) {
  EXPECT_EQ(BytesToFloats(std::vector<std::uint8_t>(10, 0)).size(), 2u);
  std::deque<AudioChunk> chunks(3);
  chunks[0].bytes = std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2});
  chunks[2].bytes = std::make_shared<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{3});
  EXPECT_EQ(ConcatChunks(chunks), (std::vector<std::uint8_t>{1, 2, 3}));
}

// A mix job over a buffer of `frames` frames starting at clip time `clipStart`.
struct MixFixture {
  std::vector<std::wstring> lines;
  // Every log line lands in `lines`, which is declared first so that it exists before the log can
  // call back into it.
  SaveMemoryLog log{[this](const std::wstring& l) { lines.push_back(l); }, 0.0};
  // Clip times are in 100 ns ticks, as the offsets below show: 5'000'000 is 0.5 s and 12'500'000
  // is 1.25 s, so this start is 10 s.
  std::int64_t clipStart = 100'000'000;
  std::uint64_t mixLength;
  std::vector<float> mix;
  // The job is declared last so that log, clipStart, mixLength and mix are all set when it is
  // built from them. Moving it up would hand it members not yet initialised.
  AudioMixJob job{log, clipStart, mixLength, mix};

  // The mix is interleaved stereo, two zeroed floats per frame, ready for sources to be added
  // into.
  explicit MixFixture(std::uint64_t frames) : mixLength(frames), mix(2 * frames, 0.0f) {}
};

// One chunk of constant float stereo at 48 kHz: bit-exact through the resampler.
std::deque<AudioChunk> ConstantChunk(std::int64_t start, double seconds, float left, float right) {
  // Makes `seconds` × 48000 frames of 8 bytes each, left float then right float, returned as a
  // one-chunk deque starting at tick `start`.
  const auto frames = static_cast<size_t>(seconds * 48000);
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(frames * 8);
  for (size_t i = 0; i < frames; ++i) {
    std::memcpy(bytes->data() + 8 * i, &left, 4);
    std::memcpy(bytes->data() + 8 * i + 4, &right, 4);
  }
  return {AudioChunk{bytes, start, seconds}};
}

// This record matches ConstantChunk's bytes, which lets the mix tests compare exact values with
// EXPECT_EQ.
const std::vector<std::uint8_t> kFloatStereo =
    WaveFormatBytes(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32);

TEST(MixAudioSource, PlacesTheSourceAtItsOffsetFromTheClipStart) {
  {
    SCOPED_TRACE("starts 0.5 s before the clip: the first 24000 frames are dropped");
    MixFixture f(48000);
    // A 2 s chunk of 96000 frames, starting 0.5 s (24000 frames) before the clip.
    auto chunks = ConstantChunk(f.clipStart - 5'000'000, 2.0, 0.25f, -0.25f);
    // Mark the frame that must land at mix frame 0.
    float marker = 0.75f;
    // Frame 24000 starts at byte 24000 × 8. Only its left float is replaced, so mix[1] still shows
    // the right channel's -0.25.
    std::memcpy(chunks[0].bytes->data() + 24000 * 8, &marker, 4);
    MixAudioSource(f.job, chunks, kFloatStereo, 1.0f);
    EXPECT_EQ(f.mix[0], 0.75f);
    EXPECT_EQ(f.mix[1], -0.25f);
    EXPECT_EQ(f.mix[2 * 47999], 0.25f);  // runs past the end: the rest is not added
  }
  {
    SCOPED_TRACE("starts 1.25 s after the clip start: offset 60000 frames");
    MixFixture f(96000);
    // 2 s of 0.1 at full gain covers all 96000 frames of this mix.
    MixAudioSource(f.job, ConstantChunk(f.clipStart, 2.0, 0.1f, 0.1f), kFloatStereo, 1.0f);
    // 1.25 s after the clip start is frame 60000, and 0.5 s is 24000 frames. At gain 0.5 this
    // source adds 0.25 over frames 60000 to 83999.
    MixAudioSource(f.job, ConstantChunk(f.clipStart + 12'500'000, 0.5, 0.5f, 0.5f), kFloatStereo,
                   0.5f);
    EXPECT_EQ(f.mix[2 * 59999], 0.1f);  // only the first source
    EXPECT_EQ(f.mix[2 * 60000], 0.1f + 0.25f);
    EXPECT_EQ(f.mix[2 * 83999 + 1], 0.1f + 0.25f);
    EXPECT_EQ(f.mix[2 * 84000], 0.1f);
  }
  {
    SCOPED_TRACE("two sources at the same instants add; the limiter brings 1.1 to ~0.981");
    // 0.1 s is 4800 frames, exactly the mix length.
    MixFixture f(4800);
    MixAudioSource(f.job, ConstantChunk(f.clipStart, 0.1, 0.6f, 0.6f), kFloatStereo, 1.0f);
    auto second = ConstantChunk(f.clipStart, 0.1, 0.5f, 0.5f);
    const float bad[2] = {NAN, -INFINITY};  // silence of the second source alone
    // Frame 10 of the second source gets NaN on the left and minus infinity on the right, which
    // land at floats 20 and 21 of the mix.
    std::memcpy(second[0].bytes->data() + 10 * 8, bad, 8);
    MixAudioSource(f.job, second, kFloatStereo, 1.0f);
    EXPECT_EQ(f.mix[20], 0.6f);
    EXPECT_EQ(f.mix[21], 0.6f);
    // Float 100 is frame 50's left sample. The mix holds the plain sum 0.6 + 0.5, and limiting is
    // a separate SoftLimit call.
    EXPECT_FLOAT_EQ(f.mix[100], 1.1f);
    EXPECT_NEAR(SoftLimit(f.mix[100]), 0.981, 1e-3);
  }
}

TEST(MixAudioSource, LogsThreeStagesPerSourceAndNothingForAnEmptySource) {
  MixFixture f(4800);
  // With no chunks here, or no format bytes on the next line, the call returns before logging or
  // touching the mix.
  MixAudioSource(f.job, {}, kFloatStereo, 1.0f);
  MixAudioSource(f.job, ConstantChunk(f.clipStart, 0.1, 0.5f, 0.5f), {}, 1.0f);
  EXPECT_TRUE(f.lines.empty());
  EXPECT_EQ(f.mix[0], 0.0f);

  // Chunks with null bytes still count as a source: all three stages are logged, each at 0 MB.
  std::deque<AudioChunk> hollow(2);  // chunks that hold no bytes
  hollow[0].startTime = f.clipStart;
  MixAudioSource(f.job, hollow, kFloatStereo, 1.0f);
  ASSERT_EQ(f.lines.size(), 3u);
  // rfind at position 0 checks that the first line starts with the tag and stage name.
  EXPECT_EQ(f.lines[0].rfind(L"[DIAG-SAVE-MEM] stage=audio-concat", 0), 0u);
  EXPECT_NE(f.lines[0].find(L" rawBytes=0MB"), std::wstring::npos);
  EXPECT_NE(f.lines[1].find(L"stage=audio-resample"), std::wstring::npos);
  EXPECT_NE(f.lines[1].find(L" resampledBytes=0MB"), std::wstring::npos);
  EXPECT_NE(f.lines[2].find(L" floatBytes=0MB"), std::wstring::npos);

  f.lines.clear();
  // 4 s of float stereo is 4 × 48000 × 8 = 1536000 bytes, reported in whole MiB.
  MixAudioSource(f.job, ConstantChunk(f.clipStart, 4.0, 0.1f, 0.1f), kFloatStereo, 1.0f);
  ASSERT_EQ(f.lines.size(), 3u);
  EXPECT_NE(f.lines[0].find(L" rawBytes=1MB"), std::wstring::npos);  // 1.46 MiB, cut
}

// An MP4 muxer on a temporary file with one AAC stream.
struct AacFixture {
  // Each fixture gets a new folder from mkdtemp, so tests never share a file.
  std::string path = test::MakeTempFolder("tm_aac") + "/a.mp4";
  ffmpeg::OutputFormat output;
  std::unique_ptr<AacEncoder> encoder;

  // The stream is created before the encoder. The stream's parameters and time base are copied
  // from the encoder's context before the file is opened, and only then is the header written.
  AacFixture() {
    AVFormatContext* raw = nullptr;
    avformat_alloc_output_context2(&raw, nullptr, "mp4", nullptr);
    output.reset(raw);
    AVStream* stream = avformat_new_stream(output.get(), nullptr);
    encoder = std::make_unique<AacEncoder>(output.get(), 0);
    avcodec_parameters_from_context(stream->codecpar, encoder->CodecContext());
    stream->time_base = encoder->CodecContext()->time_base;
    EXPECT_GE(avio_open2(&output->pb, path.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr), 0);
    EXPECT_GE(avformat_write_header(output.get(), nullptr), 0);
  }
  // Writes the trailer and closes the file; a test calls this before ReadClip reads the MP4.
  void Close() {
    av_write_trailer(output.get());
    avio_closep(&output->pb);
  }
};

// 1500 frames with a frame size of 1024: Push encodes one full frame (NextPts 1024) and leaves 476
// waiting. Flush then sends those 476 as one short frame, moving NextPts to 1500.
TEST(AacEncoder, EncodesWholeFramesThenOneShortFrameAtTheEnd) {
  AacFixture f;
  EXPECT_EQ(f.encoder->FrameSize(), 1024);
  const std::vector<float> tone = [] {
    std::vector<float> v(2 * 1500);
    // A sine of 0.1 radians per sample at level 0.3, the same on both channels, interleaved.
    for (size_t i = 0; i < 1500; ++i) v[2 * i] = v[2 * i + 1] = 0.3f * std::sin(0.1f * i);
    return v;
  }();
  f.encoder->Push(tone.data(), 1500);
  EXPECT_EQ(f.encoder->PendingFrames(), 476u);
  EXPECT_EQ(f.encoder->NextPts(), 1024);
  f.encoder->Flush();
  EXPECT_EQ(f.encoder->PendingFrames(), 0u);
  EXPECT_EQ(f.encoder->NextPts(), 1500);  // the short frame went out with pts 1024
  f.Close();
  const test::ClipReadback clip = test::ReadClip(f.path);
  EXPECT_EQ(clip.audioCodec, "aac");
  EXPECT_EQ(clip.sampleRate, 48000);
  EXPECT_EQ(clip.channels, 2);
  // The decoded length may differ from 1500 / 48000 s (31.25 ms) by up to one frame, 1024 / 48000
  // s (about 21.3 ms).
  EXPECT_NEAR(clip.audioSeconds, 1500.0 / 48000.0, 1024.0 / 48000.0);
}

TEST(AacEncoder, AFrameTheEncoderRefusesFailsThePush) {
  AacFixture f;
  // 3072 NaN frames make three whole frames of 1024, so Push passes full frames to the encoder and
  // reports the refusal as std::runtime_error.
  const std::vector<float> nan(2 * 3072, std::numeric_limits<float>::quiet_NaN());
  EXPECT_THROW(f.encoder->Push(nan.data(), 3072), std::runtime_error);
  f.Close();
}

TEST(AacEncoder, FlushWithNothingPushedSendsNoFrame) {
  AacFixture f;
  // No frame is sent, so NextPts stays 0 and the file's audio decodes to no samples.
  f.encoder->Flush();
  EXPECT_EQ(f.encoder->NextPts(), 0);
  f.Close();
  EXPECT_EQ(test::ReadClip(f.path).audio.size(), 0u);
}

}  // namespace
}  // namespace tallowmarch
