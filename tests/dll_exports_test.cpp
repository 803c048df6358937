// The engine's C interface, loaded as a real shared library on the simulated platform.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/sim_audio.h"
#include "media/sim_media.h"
#include "sim_platform.h"
#include "system/sim_system.h"
#include "tallowmarch/core.h"

namespace {

using tallowmarch::platform::EncoderActivation;

// After every test there is no session and no log callback, and the simulated platform is reset,
// whatever the test changed.
class ExportsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    Tallowmarch_GlobalShutdown();
    Tallowmarch_SetLogCallback(nullptr);
    tallowmarch::sim::ResetAll();
  }
};

// Both calls work before GlobalInitialize. The encoder answer follows the simulated media layer's
// current list each time it is asked.
TEST_F(ExportsTest, VersionAndEncoderQueryNeedNoSession) {
  EXPECT_STREQ(Tallowmarch_GetAppVersion(), "0.1.1");
  auto& media = tallowmarch::sim::Media();
  // The simulated platform starts out with a hardware encoder available.
  EXPECT_TRUE(Tallowmarch_HasHardwareEncoder());
  media.SetHardwareEncoders({});
  EXPECT_FALSE(Tallowmarch_HasHardwareEncoder());
  // One entry that activates is enough: the first answers E_FAIL, the second S_OK, and the result
  // is true.
  media.SetHardwareEncoders({{"A", E_FAIL, 0}, {"B", S_OK, 1}});
  EXPECT_TRUE(Tallowmarch_HasHardwareEncoder());
  // A failed enumeration gives false, even though the list still holds an encoder that activates.
  media.SetEnumerationResult(E_FAIL);
  EXPECT_FALSE(Tallowmarch_HasHardwareEncoder());
}

TEST_F(ExportsTest, InitialiseTwiceAndShutdownTwice) {
  auto& media = tallowmarch::sim::Media();
  EXPECT_EQ(Tallowmarch_GlobalInitialize(), TALLOWMARCH_OK);
  EXPECT_EQ(Tallowmarch_GlobalInitialize(), TALLOWMARCH_OK);
  // The second initialise finds the session already built and does not start Media Foundation
  // again.
  EXPECT_EQ(media.StartupCalls(), 1);
  EXPECT_EQ(media.LastStartupVersion(), 0x20070u);
  Tallowmarch_GlobalShutdown();
  Tallowmarch_GlobalShutdown();
  // Only the first shutdown tears the session down; the second finds nothing to do.
  EXPECT_EQ(media.ShutdownCalls(), 1);
  // A later initialise builds everything again.
  EXPECT_EQ(Tallowmarch_GlobalInitialize(), TALLOWMARCH_OK);
  EXPECT_EQ(media.StartupCalls(), 2);
}

// Two host threads that initialise and shut down at once: never two sessions, every start of
// Media Foundation matched by one shutdown (and, under TSan, no race on the session).
TEST_F(ExportsTest, InitialiseAndShutdownFromTwoThreadsAtOnce) {
  // Each thread runs 2000 initialise-and-shutdown pairs, so the two threads interleave many times.
  auto cycles = [] {
    for (int i = 0; i < 2000; ++i) {
      Tallowmarch_GlobalInitialize();
      Tallowmarch_GlobalShutdown();
    }
  };
  std::thread other(cycles);
  cycles();
  other.join();
  auto& media = tallowmarch::sim::Media();
  // Equal counts show that no start was lost and no shutdown ran twice.
  EXPECT_EQ(media.StartupCalls(), media.ShutdownCalls());
}

TEST_F(ExportsTest, ApartmentInAnotherModeIsAcceptedOtherFailuresAreNot) {
  auto& system = tallowmarch::sim::System();
  auto& media = tallowmarch::sim::Media();
  // An apartment failure other than a mode change stops initialise before Media Foundation is
  // started, and no session exists afterwards.
  system.SetApartmentAnswer(E_OUTOFMEMORY);
  EXPECT_EQ(Tallowmarch_GlobalInitialize(), TALLOWMARCH_NOT_INITIALIZED);
  EXPECT_EQ(media.StartupCalls(), 0);
  EXPECT_FALSE(Tallowmarch_IsCapturing());

  // An apartment already in another mode is accepted, so initialise goes on to start Media
  // Foundation, and that step's failure is what fails it here.
  system.SetApartmentAnswer(RPC_E_CHANGED_MODE);
  media.SetStartupResult(E_FAIL);
  EXPECT_EQ(Tallowmarch_GlobalInitialize(), TALLOWMARCH_NOT_INITIALIZED);
  // Without a session nothing shuts Media Foundation down.
  Tallowmarch_GlobalShutdown();
  // The failed startup left no session, so this shutdown has nothing to undo.
  EXPECT_EQ(media.ShutdownCalls(), 0);

  media.SetStartupResult(S_OK);
  EXPECT_EQ(Tallowmarch_GlobalInitialize(), TALLOWMARCH_OK);
}

TEST_F(ExportsTest, WithoutASessionQueriesAnswerZeroAndSettersDoNothing) {
  Tallowmarch_SetAudioSettings(2.0f, 2.0f, true, true, L"x", nullptr);
  Tallowmarch_SetCaptureBorderEnabled(false);
  EXPECT_FALSE(Tallowmarch_IsCapturing());
  EXPECT_EQ(Tallowmarch_GetMeasuredSustainableFps(), 0.0);
  // The outputs start at 7 so the test can see that they are overwritten.
  std::uint32_t stage = 7, done = 7, total = 7;
  EXPECT_FALSE(Tallowmarch_GetSaveProgress(&stage, &done, &total));
  // The unsigned sum is zero only if all three outputs were set to zero.
  EXPECT_EQ(stage + done + total, 0u);
  // Null output pointers are accepted and still give false.
  EXPECT_FALSE(Tallowmarch_GetSaveProgress(nullptr, nullptr, nullptr));

  // A session that has never started a capture answers the same as no session at all.
  ASSERT_EQ(Tallowmarch_GlobalInitialize(), TALLOWMARCH_OK);
  EXPECT_FALSE(Tallowmarch_IsCapturing());
  EXPECT_EQ(Tallowmarch_GetMeasuredSustainableFps(), 0.0);
  stage = done = total = 7;
  EXPECT_FALSE(Tallowmarch_GetSaveProgress(&stage, &done, &total));
  EXPECT_EQ(stage + done + total, 0u);
  EXPECT_FALSE(Tallowmarch_GetSaveProgress(nullptr, nullptr, nullptr));
}

// One reported device, compared field by field through the defaulted ==.
struct Device {
  std::wstring id, name;
  bool isDefault;
  bool operator==(const Device&) const = default;
};
std::vector<Device> g_devices;
// Copies each reported device into g_devices in callback order.
void CollectDevice(const wchar_t* id, const wchar_t* name, bool isDefault) {
  g_devices.push_back({id, name, isDefault});
}

TEST_F(ExportsTest, AudioDevicesAreListedWithoutASession) {
  auto& audio = tallowmarch::sim::Audio();
  Tallowmarch_EnumerateAudioDevices(true, nullptr);
  // With a null callback the call returns before it creates a device enumerator.
  EXPECT_EQ(audio.EnumeratorsCreated(), 0);  // a null callback touches nothing

  g_devices.clear();
  // false lists the render devices in the simulation's order, with the default device flagged.
  Tallowmarch_EnumerateAudioDevices(false, &CollectDevice);
  EXPECT_EQ(g_devices,
            (std::vector<Device>{{L"sim-render-speakers", L"Speakers (Sim Audio)", true},
                                 {L"sim-render-headphones", L"Headphones (Sim Audio)", false}}));
  g_devices.clear();
  // true lists the capture devices instead.
  Tallowmarch_EnumerateAudioDevices(true, &CollectDevice);
  EXPECT_EQ(g_devices,
            (std::vector<Device>{{L"sim-capture-mic", L"Microphone (Sim Audio)", true}}));
}

class VerifyExportTest : public ExportsTest {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time from sharing one
    // file.
    path =
        std::filesystem::temp_directory_path() / ("tm_export_verify_" + std::to_string(getpid()));
    // The digest is computed over the file's bytes, "artifact".
    std::ofstream(path) << "artifact";
  }
  void TearDown() override {
    std::filesystem::remove(path);
    // The file is removed before the base teardown shuts the session down.
    ExportsTest::TearDown();
  }
  std::filesystem::path path;
};

TEST_F(VerifyExportTest, ArgumentRulesAndHexBuffer) {
  char hex[80];
  // Filling with 'Z' shows which bytes each call wrote.
  std::memset(hex, 'Z', sizeof hex);
  const std::uint8_t sig[64] = {};
  // A null path gives 3 and leaves the buffer untouched.
  EXPECT_EQ(Tallowmarch_VerifyUpdateArtifact(nullptr, sig, 64, hex, 80), 3);
  EXPECT_EQ(hex[0], 'Z');

  // 63-byte signature, 65-character buffer: the digest is written, the result is 3.
  EXPECT_EQ(Tallowmarch_VerifyUpdateArtifact(path.wstring().c_str(), sig, 63, hex, 65), 3);
  // The 64 hex digits and the terminator fill exactly the 65 bytes allowed.
  EXPECT_EQ(hex[64], '\0');
  // Nothing is written past the given length.
  EXPECT_EQ(hex[65], 'Z');
  const std::string written(hex);

  // 64 characters: nothing written. Negative lengths count as 0.
  std::memset(hex, 'Z', sizeof hex);
  // With a 64-byte signature and a readable file the result is 4, and a buffer with no room for
  // the terminator gets nothing.
  EXPECT_EQ(Tallowmarch_VerifyUpdateArtifact(path.wstring().c_str(), sig, 64, hex, 64), 4);
  EXPECT_EQ(hex[0], 'Z');
  // Both lengths count as 0: the signature length is wrong, so the result is 3, and there is no
  // room for a digest.
  EXPECT_EQ(Tallowmarch_VerifyUpdateArtifact(path.wstring().c_str(), sig, -64, hex, -1), 3);
  EXPECT_EQ(hex[0], 'Z');
  // A file that cannot be opened gives 1, and no digest is written.
  EXPECT_EQ(Tallowmarch_VerifyUpdateArtifact(L"/nonexistent/tallowmarch.zip", sig, 64, hex, 80), 1);
  EXPECT_EQ(hex[0], 'Z');

  // The digest is the standard SHA-256 of the file's bytes.
  FILE* pipe = popen(("sha256sum " + path.string()).c_str(), "r");
  // The test needs sha256sum on the PATH; without it the test fails rather than being skipped.
  ASSERT_NE(pipe, nullptr);
  char line[200] = {};
  ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
  pclose(pipe);
  // sha256sum's output line starts with the 64-character digest, which must match what the call
  // wrote.
  EXPECT_EQ(written, std::string(line, 64));
}

}  // namespace
