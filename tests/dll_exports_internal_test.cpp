// The exported layer's routing into the session, seen from inside the engine.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "dll_exports.h"
#include "session_impl.h"
#include "sim_platform.h"
#include "tallowmarch/core.h"
#include "tallowmarch_session.h"

extern "C" {
#include <libavutil/log.h>
}

namespace tallowmarch {
namespace {

std::vector<std::wstring> g_lines;
void CollectLine(const wchar_t* line) {
  g_lines.push_back(line);
}

class ExportRoutingTest : public ::testing::Test {
 protected:
  void SetUp() override { g_lines.clear(); }
  void TearDown() override {
    Tallowmarch_GlobalShutdown();
    Tallowmarch_SetLogCallback(nullptr);
    sim::ResetAll();
  }
};

// Lines reach the host only while a callback is set: nothing is queued before one is set or sent
// after it is cleared.
TEST_F(ExportRoutingTest, SessionLinesReachTheHostOnlyWhileACallbackIsSet) {
  ASSERT_EQ(Tallowmarch_GlobalInitialize(), TALLOWMARCH_OK);
  TallowmarchSession* session = ExportedSessionForTesting();
  ASSERT_NE(session, nullptr);
  // Logged while no callback is set; the expected list shows that this line is dropped rather than
  // kept for a later callback.
  session->State().Log(L"before any callback");
  Tallowmarch_SetLogCallback(&CollectLine);
  session->State().Log(L"first");
  // LogF formats with printf rules and sends the result through the session's current callback;
  // here 7 and the narrow string "x" give "n=7 name=x".
  LogF(session->State().GetLogCallback(), L"[DIAG-TEST] n=%d name=%s", 7, "x");
  Tallowmarch_SetLogCallback(nullptr);
  // Once the callback is cleared, lines go nowhere, so g_lines holds only the two lines logged in
  // between.
  session->State().Log(L"after the callback was cleared");
  EXPECT_EQ(g_lines, (std::vector<std::wstring>{L"first", L"[DIAG-TEST] n=7 name=x"}));
}

TEST_F(ExportRoutingTest, SettingsBeforeInitialiseAreNotKeptAfterItTheyAre) {
  // Called before any session exists, so the new session below does not see these values.
  Tallowmarch_SetAudioSettings(0.1f, 1.9f, true, false, L"speakers", L"mic");
  ASSERT_EQ(Tallowmarch_GlobalInitialize(), TALLOWMARCH_OK);
  // A new session starts from the defaults: desktop volume 0.6, not muted and no device id.
  const AudioSettings fresh = ExportedSessionForTesting()->State().CopyAudioSettings();
  EXPECT_FLOAT_EQ(fresh.desktopVolume, 0.6f);
  EXPECT_FALSE(fresh.desktopMuted);
  EXPECT_TRUE(fresh.desktopDeviceId.empty());

  // A null microphone id is stored as an empty string.
  Tallowmarch_SetAudioSettings(0.1f, 1.9f, true, false, L"speakers", nullptr);
  Tallowmarch_SetCaptureBorderEnabled(false);
  const AudioSettings set = ExportedSessionForTesting()->State().CopyAudioSettings();
  EXPECT_FLOAT_EQ(set.desktopVolume, 0.1f);
  EXPECT_FLOAT_EQ(set.micVolume, 1.9f);
  EXPECT_TRUE(set.desktopMuted);
  EXPECT_EQ(set.desktopDeviceId, L"speakers");
  EXPECT_EQ(set.micDeviceId, L"");
  EXPECT_FALSE(ExportedSessionForTesting()->State().captureBorderEnabled.load());

  // A shutdown forgets them: the next session starts from the defaults.
  Tallowmarch_GlobalShutdown();
  // Initialising again after a shutdown builds a new session, so the audio settings and the
  // capture border are back at their defaults (0.6 and on).
  ASSERT_EQ(Tallowmarch_GlobalInitialize(), TALLOWMARCH_OK);
  EXPECT_FLOAT_EQ(ExportedSessionForTesting()->State().CopyAudioSettings().desktopVolume, 0.6f);
  EXPECT_TRUE(ExportedSessionForTesting()->State().captureBorderEnabled.load());
}

TEST_F(ExportRoutingTest, FfmpegWarningsReachTheHostTaggedAsWholeLinesAndTheRestIsDropped) {
  // The callback is set before initialise; FFmpeg lines reach it only between initialise and
  // shutdown.
  Tallowmarch_SetLogCallback(&CollectLine);
  ASSERT_EQ(Tallowmarch_GlobalInitialize(), TALLOWMARCH_OK);
  std::thread([] {  // FFmpeg logs from threads of its own too
    // Info level is not forwarded, so the banner never appears.
    av_log(nullptr, AV_LOG_INFO, "a banner\n");
    // A piece without a newline is held until the rest of its line arrives, so the two pieces are
    // joined into "one line in 2 pieces".
    av_log(nullptr, AV_LOG_WARNING, "one line ");
    av_log(nullptr, AV_LOG_WARNING, "in %d pieces\n", 2);
    // A piece at another level begins a line of its own.
    av_log(nullptr, AV_LOG_WARNING, "a warning");
    // The held "a warning" goes out without ever getting a newline. Each line is tagged "[FFMPEG]
    // " and loses its trailing newline.
    av_log(nullptr, AV_LOG_ERROR, "an error\n");
  })
      .join();
  Tallowmarch_GlobalShutdown();
  // After shutdown FFmpeg logs through its own logger again, so this line never reaches g_lines.
  av_log(nullptr, AV_LOG_WARNING, "FFmpeg's own logger again\n");
  EXPECT_EQ(g_lines, (std::vector<std::wstring>{L"[FFMPEG] one line in 2 pieces",
                                                L"[FFMPEG] a warning", L"[FFMPEG] an error"}));
}

TEST_F(ExportRoutingTest, StartClampsRatesAndBufferToWhatACaptureCanServe) {
  ASSERT_EQ(Tallowmarch_GlobalInitialize(), TALLOWMARCH_OK);
  // INT32_MAX is passed for every rate and for the buffer length, to push each one past its upper
  // limit.
  ASSERT_EQ(Tallowmarch_StartCapture(HWND(0x1001), false, 0, INT32_MAX, INT32_MAX, INT32_MAX), 0);
  const TallowmarchSession::Impl& state = ExportedSessionForTesting()->State();
  // The session keeps the clamped values: 240 fps, 100,000,000 bit/s and a 600-second clip window.
  EXPECT_EQ(std::make_tuple(state.fps, state.bitrate, state.clipWindow.Seconds()),
            std::make_tuple(240u, 100'000'000u, 600.0));
  Tallowmarch_StopCapture();
  // The lower end is accepted as well: 1 for each value still starts a capture and gives 0.
  EXPECT_EQ(Tallowmarch_StartCapture(HWND(0x1001), false, 0, 1, 1, 1), 0);  // 1 bit/s opens
}

}  // namespace
}  // namespace tallowmarch
