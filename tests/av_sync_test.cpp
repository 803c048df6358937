// Picture and sound stay together. The flash-and-tone scene runs on a private Xvfb and plays
// into a private PulseAudio server's default (null) sink; the engine of the simulation library,
// with the real display and the real sound server under it, records it through the exports, and
// in the saved clip every flash and its tone are heard and seen within 40 ms of each other (a
// frame interval more in a sanitizer's build).
// First, the measurement itself is checked on a clip whose timing is known.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "av_sync_analysis.h"
#include "export_test_log.h"
#include "flash_tone_scene.h"
#include "pulse_test_support.h"
#include "save_test_support.h"
#include "sim_platform.h"
#include "tallowmarch/core.h"
#include "x11_test_support.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using namespace std::chrono_literals;

// How far apart a flash and its tone may be. A sanitizer's build runs the engine two to three
// times slower, and its capture now and again hands a picture on some 50 ms late with nothing
// else amiss: there the bound is wider by a frame interval of the scene. Its run is for the
// memory checks; the timing is the release build's.
constexpr double kBoundMs = TALLOWMARCH_INSTRUMENTED ? 40.0 + 1000.0 / 30 : 40.0;

bool RunToEnd(const std::vector<std::string>& args, const std::string& outputFile) {
  const pid_t pid = tallowmarch::test::Spawn(args, {}, outputFile);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

std::string Between(double from, double to) {
  char text[64];
  std::snprintf(text, sizeof text, "between(t,%.6f,%.6f)", from, to);
  return text;
}

// A clip made by FFmpeg's own encoders (H.264 and AAC in MP4, the AAC encoder's priming delay
// included) whose tones come exactly 100 ms after their flashes; one flash has no tone and one
// tone has no flash.
TEST(AvSyncMeasurement, FindsAKnownSoundShiftFlashByFlash) {
  const std::string folder = tallowmarch::test::MakeTempFolder("tm_av_sync_known");
  const std::vector<int> onsetFrames = {30, 57, 92, 120, 151, 186, 213, 246, 280};
  const int silentFlash = 151;
  const double toneWithoutFlash = 10.0;
  std::string flashes, tones;
  for (int frame : onsetFrames) {
    if (!flashes.empty()) flashes += "+";
    flashes += "between(n," + std::to_string(frame) + "," + std::to_string(frame + 5) + ")";
    if (frame == silentFlash) continue;
    const double tone = frame / 30.0 + 0.1;
    tones += "+" + Between(tone, tone + 0.2);
  }
  tones += "+" + Between(toneWithoutFlash, toneWithoutFlash + 0.2);
  const std::string channel = "0.1*sin(2*PI*300*t)+0.5*sin(2*PI*1000*t)*(" + tones.substr(1) + ")";
  const std::string clip = folder + "/known.mp4";
  ASSERT_TRUE(
      RunToEnd({"ffmpeg",
                "-nostdin",
                "-v",
                "error",
                "-f",
                "lavfi",
                "-i",
                "color=c=0x202020:s=160x120:r=30:d=11,drawbox=x=0:y=0:w=iw:h=ih:color=white:"
                "t=fill:enable='" +
                    flashes + "'",
                "-f",
                "lavfi",
                "-i",
                "aevalsrc=exprs='" + channel + "|" + channel + "':s=48000:d=11",
                "-c:v",
                "libx264",
                "-pix_fmt",
                "yuv420p",
                "-c:a",
                "aac",
                "-b:a",
                "192k",
                clip},
               folder + "/ffmpeg.log"))
      << "ffmpeg could not make the clip (is the ffmpeg tool installed?)";

  tallowmarch::test::AvSyncAnalysis a = tallowmarch::test::AnalyseAvSync(clip);
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(a.opened) << a.error;
  const std::string record = tallowmarch::test::DescribeAvSync(a);
  EXPECT_NEAR(a.typicalShiftSeconds, 0.1, 0.003) << record;
  ASSERT_EQ(a.pairs.size(), onsetFrames.size() - 1) << record;
  for (const tallowmarch::test::FlashTonePair& pair : a.pairs) {
    EXPECT_NEAR(pair.OffsetMs(), 100.0, 3.0) << record;
    EXPECT_NEAR(std::fmod(pair.flashSeconds * 30.0 + 0.5, 1.0), 0.5, 0.01) << record;  // on a frame
  }
  ASSERT_EQ(a.lonelyFlashes.size(), 1u) << record;
  EXPECT_NEAR(a.lonelyFlashes[0], silentFlash / 30.0, 0.001) << record;
  ASSERT_EQ(a.lonelyTones.size(), 1u) << record;
  EXPECT_NEAR(a.lonelyTones[0], toneWithoutFlash, 0.004) << record;
  EXPECT_GE(a.MeasuredSeconds(), 9.0) << record;
  EXPECT_LT(a.pilotMissingSeconds, 0.05) << record;

  // Had the scene drawn these flashes 1000 s into its steady clock and slipped just after the
  // third one, 0.2 s before the lonely tone and once well away from any onset, the third
  // pair and the lonely tone would be its, not the recorder's.
  std::string account = "ready\nflashes at";
  for (int frame : onsetFrames) account += " " + std::to_string(1000.0 + frame / 30.0);
  account += "\nslips at " + std::to_string(1000.0 + onsetFrames[2] / 30.0 + 0.1) + " " +
             std::to_string(1000.0 + 8.7) + " " + std::to_string(1000.0 + toneWithoutFlash - 0.2) +
             "\n";
  EXPECT_EQ(tallowmarch::test::SetAsideSceneSlips(a, tallowmarch::test::ReadSceneAccount(account)),
            2)
      << tallowmarch::test::DescribeAvSync(a);
  ASSERT_EQ(a.slippedPairs.size(), 1u);
  EXPECT_NEAR(a.slippedPairs[0].flashSeconds, onsetFrames[2] / 30.0, 0.001);
  EXPECT_EQ(a.pairs.size(), onsetFrames.size() - 2);
  EXPECT_TRUE(a.lonelyTones.empty());
  EXPECT_EQ(a.lonelyFlashes.size(), 1u);
  ASSERT_EQ(a.slippedOnsets.size(), 1u);
  EXPECT_NEAR(a.slippedOnsets[0], toneWithoutFlash, 0.004);
}

// One recording of the scene through the exports, measured.
struct Recording {
  std::string failure;  // why nothing could be measured
  tallowmarch::test::AvSyncAnalysis a;
  tallowmarch::test::OffsetSummary summary;
  int setAside = 0;
  std::uintmax_t ffmpegErrors = 0;
  std::string record;

  int Apart() const {
    return static_cast<int>(std::count_if(a.pairs.begin(), a.pairs.end(), [](const auto& pair) {
      return std::abs(pair.OffsetMs()) > kBoundMs;
    }));
  }
  bool InStep() const {
    return failure.empty() && Apart() == 0 && a.lonelyFlashes.empty() && a.lonelyTones.empty();
  }
};

Recording RecordTheScene(const tallowmarch::test::XvfbServer& display,
                         const tallowmarch::test::PulseServer& sound) {
  Recording r;
  const std::string folder = tallowmarch::test::MakeTempFolder("tm_av_sync");
  tallowmarch::test::FlashToneScene scene;
  setpriority(PRIO_PROCESS, 0, -10);  // the scene's own priority, for it to inherit
  const bool started = scene.Start(TALLOWMARCH_FLASH_TONE_SCENE, display.Display(), sound.Address(),
                                   folder + "/scene.log");
  setpriority(PRIO_PROCESS, 0, -5);  // the engine's threads, just behind
  if (!started) {
    r.failure = "the scene did not start: " + scene.Output();
    std::filesystem::remove_all(folder);
    return r;
  }

  // The capture layers connect to $DISPLAY and $PULSE_SERVER when the capture starts.
  setenv("DISPLAY", display.Display().c_str(), 1);
  setenv("PULSE_SERVER", sound.Address().c_str(), 1);
  tallowmarch::test::ClearLines();
  tallowmarch::sim::ResetAll();
  tallowmarch::sim::UseRealDisplay();
  tallowmarch::sim::UseRealSound();
  // The server's microphone (a sine source) is muted: only the sink's sound is measured.
  const HWND window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(scene.Window()));
  // A 32-second buffer of a longer capture: the clip starts with a segment begun before it. At
  // 60 frames a second each of the scene's 30 pictures has a slot of its own: at 30, two that
  // arrive in one slot (the later one refused) put a flash a frame late.
  const int capturing = tallowmarch::test::InitialiseAndStart(window, 1.0f, 1.0f, true, 32, 60);
  tallowmarch::test::SavedClip saved;
  if (capturing == TALLOWMARCH_OK) {
    saved = tallowmarch::test::RecordSaveAndShutDown(35s, "tm_av_sync_clip");
  } else {
    Tallowmarch_GlobalShutdown();
    Tallowmarch_SetLogCallback(nullptr);
  }
  tallowmarch::sim::ResetAll();
  scene.Stop();
  // Its own account of how steadily it drew and played, for the record of a failure.
  const std::string sceneReport = scene.Output();
  std::filesystem::remove_all(folder);
  if (capturing != TALLOWMARCH_OK || saved.result != TALLOWMARCH_OK) {
    tallowmarch::test::PrintLines();
    r.failure = "not recorded and saved: start " + std::to_string(capturing) + ", save " +
                std::to_string(saved.result);
    if (!saved.folder.empty()) std::filesystem::remove_all(saved.folder);
    return r;
  }

  r.a = tallowmarch::test::AnalyseAvSync(saved.path);
  // Onsets where the scene itself lost its timing (on a busy machine its sound can run dry) say
  // nothing about the recorder.
  r.setAside =
      tallowmarch::test::SetAsideSceneSlips(r.a, tallowmarch::test::ReadSceneAccount(sceneReport));
  // The ffmpeg tool decodes it without a word at its error level.
  const std::string report = saved.folder + "/ffmpeg.txt";
  RunToEnd({"ffmpeg", "-nostdin", "-v", "error", "-i", saved.path, "-f", "null", "-"}, report);
  r.ffmpegErrors = std::filesystem::file_size(report);
  std::filesystem::remove_all(saved.folder);
  if (!r.a.opened) r.failure = "not measured: " + r.a.error;
  r.record = tallowmarch::test::DescribeAvSync(r.a) + "scene: " + sceneReport;
  r.summary = tallowmarch::test::SummariseOffsets(r.a.pairs);
  std::printf(
      "flash to tone over %.1f s: %d pairs, median %+.1f ms, %+.1f..%+.1f ms; %d onsets set "
      "aside where the scene slipped\n",
      r.a.MeasuredSeconds(), r.summary.count, r.summary.medianMs, r.summary.minMs, r.summary.maxMs,
      r.setAside);
  return r;
}

TEST(AvSyncThroughExports, EveryFlashAndItsToneStayWithin40Milliseconds) {
  if (!tallowmarch::test::XvfbServer::Installed()) GTEST_SKIP() << "Xvfb is not installed";
  if (!tallowmarch::test::PulseToolsInstalled()) GTEST_SKIP() << "no pulseaudio or pactl";
  av_log_set_level(AV_LOG_FATAL);
  // Where allowed, the display, the sound server and the scene (started from this thread, they
  // inherit it) go ahead of other work, and the engine's threads just behind them: what is
  // measured is how the engine stamps what it sees and hears, not how long a busy machine keeps
  // it waiting, and the scene keeps its time best when the recorder does not crowd it out.
  struct Ahead {
    int before = getpriority(PRIO_PROCESS, 0);
    Ahead() { setpriority(PRIO_PROCESS, 0, -10); }
    ~Ahead() { setpriority(PRIO_PROCESS, 0, before); }
  } ahead;
  tallowmarch::test::XvfbServer display;
  ASSERT_TRUE(display.Start("320x240x24"));
  tallowmarch::test::PulseServer sound;
  ASSERT_TRUE(sound.Start());

  // A capture delivered late now and again (a busy machine, a slow build) costs a pair a frame
  // interval; one that is out of step costs it in every recording. So a recording out of step
  // is made again, three in all at most, and the last one is judged.
  Recording r;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    r = RecordTheScene(display, sound);
    if (r.InStep() || !r.failure.empty()) break;
    std::printf(
        "recording %d out of step (%d pairs apart, %zu flashes and %zu tones unpaired):\n%s",
        attempt, r.Apart(), r.a.lonelyFlashes.size(), r.a.lonelyTones.size(), r.record.c_str());
  }
  ASSERT_TRUE(r.failure.empty()) << r.failure;
  const tallowmarch::test::AvSyncAnalysis& a = r.a;
  const std::string& record = r.record;

  EXPECT_GE(a.MeasuredSeconds(), 20.0) << record;
  // A flash about every second, and most of them away from the scene's slips.
  EXPECT_GE(r.summary.count + static_cast<int>(a.slippedPairs.size()), 16) << record;
  EXPECT_GE(r.summary.count, 8) << record;
  EXPECT_TRUE(a.lonelyFlashes.empty()) << record;
  EXPECT_TRUE(a.lonelyTones.empty()) << record;
  EXPECT_EQ(r.Apart(), 0) << "flashes and tones more than " << kBoundMs << " ms apart\n" << record;

  // The sound (the pilot) runs from the first picture to the last one.
  EXPECT_LT(a.pilotStart - a.videoStart, 0.05) << record;
  EXPECT_LT(a.videoEnd - a.pilotEnd, 0.05) << record;
  EXPECT_GE(a.videoEnd, 30.0 - 1.0 / 30) << record;  // a clip of 30 s or more
  EXPECT_EQ(r.ffmpegErrors, 0u);
}

}  // namespace
