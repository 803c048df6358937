// The library a host opens. The engine itself lives in a library of its own that stays mapped
// for the rest of the process: its platform layers run threads (the sound server's main loop,
// the X event thread) that outlive any one session, and unmapping their code under them would
// crash the host. This one holds the exports, each handing its call to the engine's, and the
// teardown at its unload, so that closing it stops a capture the host left running instead of
// letting it record on, microphone included, until the process ends.
#include <dlfcn.h>

#include "dll_exports.h"

namespace {

// The engine's definition of an export. The engine is loaded before this library (it is its
// dependency) and never unloaded, so what is found here stays valid.
void* EngineSymbol(const char* name) {
  Dl_info info{};
  void* engine = nullptr;
  if (dladdr(reinterpret_cast<void*>(&tallowmarch_engine_release_at_unload), &info) != 0) {
    engine = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  }
  return engine != nullptr ? dlsym(engine, name) : nullptr;
}

struct ReleaseAtUnload {
  ReleaseAtUnload() = default;
  ReleaseAtUnload(const ReleaseAtUnload&) = delete;
  ReleaseAtUnload& operator=(const ReleaseAtUnload&) = delete;
  // Runs when the host closes its last handle, or at exit.
  ~ReleaseAtUnload() { tallowmarch_engine_release_at_unload(); }
};
ReleaseAtUnload g_releaseAtUnload;

}  // namespace

// Each export calls the engine's function of the same name.
#define TM_FORWARD(result, name, params, args)                                         \
  TALLOWMARCH_API result name params {                                                 \
    static const auto engine = reinterpret_cast<decltype(&name)>(EngineSymbol(#name)); \
    return engine args;                                                                \
  }

extern "C" {
TM_FORWARD(void, Tallowmarch_SetLogCallback, (TallowmarchLogCallback cb), (cb))
TM_FORWARD(int, Tallowmarch_GlobalInitialize, (void), ())
TM_FORWARD(void, Tallowmarch_GlobalShutdown, (void), ())
TM_FORWARD(const char*, Tallowmarch_GetAppVersion, (void), ())
TM_FORWARD(bool, Tallowmarch_HasHardwareEncoder, (void), ())
TM_FORWARD(void, Tallowmarch_EnumerateAudioDevices,
           (bool capture, TallowmarchAudioDeviceCallback cb), (capture, cb))
TM_FORWARD(void, Tallowmarch_SetAudioSettings,
           (float desktopVolume, float micVolume, bool desktopMuted, bool micMuted,
            const wchar_t* desktopDeviceId, const wchar_t* micDeviceId),
           (desktopVolume, micVolume, desktopMuted, micMuted, desktopDeviceId, micDeviceId))
TM_FORWARD(void, Tallowmarch_SetCaptureBorderEnabled, (bool enabled), (enabled))
TM_FORWARD(int, Tallowmarch_StartCapture,
           (HWND target, bool captureMonitor, int maxHeight, int fps, int bitrate,
            int bufferSeconds),
           (target, captureMonitor, maxHeight, fps, bitrate, bufferSeconds))
TM_FORWARD(void, Tallowmarch_StopCapture, (void), ())
TM_FORWARD(bool, Tallowmarch_IsCapturing, (void), ())
TM_FORWARD(double, Tallowmarch_GetMeasuredSustainableFps, (void), ())
TM_FORWARD(bool, Tallowmarch_GetSaveProgress, (uint32_t * stage, uint32_t* done, uint32_t* total),
           (stage, done, total))
TM_FORWARD(int, Tallowmarch_SaveClipNow,
           (const wchar_t* outputDir, wchar_t* outPath, int outPathChars),
           (outputDir, outPath, outPathChars))
TM_FORWARD(int, Tallowmarch_VerifyUpdateArtifact,
           (const wchar_t* path, const uint8_t* signature, int signatureLength, char* hexOut,
            int hexOutChars),
           (path, signature, signatureLength, hexOut, hexOutChars))
}  // extern "C"
