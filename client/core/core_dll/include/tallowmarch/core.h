/* The engine's C interface: an instant-replay recorder that keeps the last stretch of a window
 * or monitor in memory and saves it as an MP4 clip on request.
 *
 * Calling rules:
 *  - Nothing is thrown across this interface; every function returns normally.
 *  - Every string argument is a NUL-terminated wide string. Strings passed in are owned by the
 *    caller. Strings passed to callbacks are valid only for the duration of the call.
 *  - The log callback runs on whichever thread logs, the engine's and FFmpeg's own included,
 *    with engine locks held, also while Tallowmarch_StopCapture, Tallowmarch_SaveClipNow or
 *    Tallowmarch_GlobalShutdown hold the interface locks and wait for those threads: it must
 *    return promptly, must not call back into the engine, and must not wait on anything that a
 *    host thread calling one of those functions holds.
 *  - Tallowmarch_GlobalInitialize and Tallowmarch_GlobalShutdown may be called from any thread;
 *    concurrent calls run one after the other.
 *  - Closing the library (dlclose of the last handle) stops a running capture and destroys the
 *    session as Tallowmarch_GlobalShutdown does, and forgets the log callback. The engine's code
 *    stays mapped (libtallowmarch_core_engine, which this library loads): its sound-server and
 *    display threads live as long as the process. Opening the library again starts afresh.
 *  - From Tallowmarch_GlobalInitialize on, the engine sets FFmpeg's process-wide log callback
 *    (av_log_set_callback): FFmpeg's warnings and errors reach the log callback as lines
 *    beginning "[FFMPEG] ", everything else FFmpeg logs is dropped, and nothing is written on
 *    standard error. A host that uses FFmpeg itself shares that callback. Shutdown and
 *    unloading the library put FFmpeg's default logger back (not one the host had set). */
#ifndef TALLOWMARCH_CORE_H
#define TALLOWMARCH_CORE_H

#include <stdbool.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TALLOWMARCH_API __attribute__((visibility("default")))

/* An opaque window handle; on X11 it carries the window id. Null is the invalid window. */
#ifndef TALLOWMARCH_HAVE_HWND
typedef struct HWND__* HWND;
#endif

/* Result codes of the capture exports. */
enum {
  TALLOWMARCH_OK = 0,
  TALLOWMARCH_ALREADY_CAPTURING = 1,
  TALLOWMARCH_NOT_CAPTURING = 2,
  TALLOWMARCH_INVALID_ARGUMENT = 3,
  TALLOWMARCH_OPERATION_FAILED = 4,
  TALLOWMARCH_SAVE_FAILED = 5,
  TALLOWMARCH_NOT_INITIALIZED = 6,
  TALLOWMARCH_NO_HARDWARE_ENCODER = 7
};

/* Result codes of Tallowmarch_VerifyUpdateArtifact. */
enum {
  TALLOWMARCH_ARTIFACT_VALID = 0,
  TALLOWMARCH_ARTIFACT_UNREADABLE = 1,
  TALLOWMARCH_ARTIFACT_BAD_ARGUMENT = 3,
  TALLOWMARCH_ARTIFACT_SIGNATURE_INVALID = 4
};

/* One log line, NUL-terminated, without a newline. */
typedef void (*TallowmarchLogCallback)(const wchar_t* line);
/* One audio endpoint: its id, its friendly name and whether it is the default one. */
typedef void (*TallowmarchAudioDeviceCallback)(const wchar_t* id, const wchar_t* name,
                                               bool isDefault);

TALLOWMARCH_API void Tallowmarch_SetLogCallback(TallowmarchLogCallback cb);
TALLOWMARCH_API int Tallowmarch_GlobalInitialize(void);
TALLOWMARCH_API void Tallowmarch_GlobalShutdown(void);
TALLOWMARCH_API const char* Tallowmarch_GetAppVersion(void);
TALLOWMARCH_API bool Tallowmarch_HasHardwareEncoder(void);
TALLOWMARCH_API void Tallowmarch_EnumerateAudioDevices(bool capture,
                                                       TallowmarchAudioDeviceCallback cb);
TALLOWMARCH_API void Tallowmarch_SetAudioSettings(float desktopVolume, float micVolume,
                                                  bool desktopMuted, bool micMuted,
                                                  const wchar_t* desktopDeviceId,
                                                  const wchar_t* micDeviceId);
TALLOWMARCH_API void Tallowmarch_SetCaptureBorderEnabled(bool enabled);
/* maxHeight, fps, bitrate and bufferSeconds: 0 or negative means the default (the source height,
 * 30 fps, 6000000 bit/s, 60 s). Larger values than a capture can serve are not refused but
 * clamped: fps to 240, bitrate to 100000000 bit/s, bufferSeconds to 600; a bitrate below
 * 1000 bit/s is raised to 1000. What the buffer holds is bounded in memory as well, to the
 * smaller of 2 GiB and a quarter of the machine's physical memory: past it the oldest seconds
 * are dropped (one log line says so), so a high bitrate with a long buffer keeps less than
 * bufferSeconds. */
TALLOWMARCH_API int Tallowmarch_StartCapture(HWND target, bool captureMonitor, int maxHeight,
                                             int fps, int bitrate, int bufferSeconds);
TALLOWMARCH_API void Tallowmarch_StopCapture(void);
TALLOWMARCH_API bool Tallowmarch_IsCapturing(void);
/* Frames a second the encoder took over the last 2-second back-off period (frames it refused or
 * never received are not counted); 0.0 until the first period of a capture has ended and when
 * not capturing. */
TALLOWMARCH_API double Tallowmarch_GetMeasuredSustainableFps(void);
TALLOWMARCH_API bool Tallowmarch_GetSaveProgress(uint32_t* stage, uint32_t* done, uint32_t* total);
TALLOWMARCH_API int Tallowmarch_SaveClipNow(const wchar_t* outputDir, wchar_t* outPath,
                                            int outPathChars);
/* Works without initialisation. Once the process exits (its static destructors run) it returns
 * TALLOWMARCH_ARTIFACT_UNREADABLE without reading anything; the engine starts OpenSSL without
 * its exit handler, so a host thread still inside this call while the process exits finds
 * OpenSSL's state intact (unless the host itself started OpenSSL with that handler). */
TALLOWMARCH_API int Tallowmarch_VerifyUpdateArtifact(const wchar_t* path, const uint8_t* signature,
                                                     int signatureLength, char* hexOut,
                                                     int hexOutChars);

#ifdef __cplusplus
}
#endif

#endif /* TALLOWMARCH_CORE_H */
