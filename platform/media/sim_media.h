// The simulated media layer: a scripted list of hardware encoders and scripted failures.
#pragma once

#include "common/annotated_mutex.h"
#include "common/export.h"
#include "media/media.h"

namespace tallowmarch::platform {

class TM_EXPORT SimMedia : public MediaLayer {
 public:
  SimMedia();

  HRESULT Startup(std::uint32_t version, std::uint32_t flags) override;
  HRESULT Shutdown() override;
  HRESULT EnumHardwareH264Encoders(std::uint32_t flags,
                                   std::vector<EncoderActivation>& out) override;

  // The encoders listed from now on (by default one encoder that is not Direct3D 11 aware).
  void SetHardwareEncoders(std::vector<EncoderActivation> encoders);
  void SetStartupResult(HRESULT hr);
  void SetEnumerationResult(HRESULT hr);
  void Reset();

  int StartupCalls() const;
  int ShutdownCalls() const;
  int EnumerationCalls() const;
  std::uint32_t LastStartupVersion() const;

 private:
  mutable Mutex mutex_;  // guards every field below
  std::vector<EncoderActivation> encoders_ GUARDED_BY(mutex_);
  HRESULT startupResult_ GUARDED_BY(mutex_) = S_OK;
  HRESULT enumerationResult_ GUARDED_BY(mutex_) = S_OK;
  int startupCalls_ GUARDED_BY(mutex_) = 0;
  int shutdownCalls_ GUARDED_BY(mutex_) = 0;
  int enumerationCalls_ GUARDED_BY(mutex_) = 0;
  std::uint32_t lastStartupVersion_ GUARDED_BY(mutex_) = 0;
};

}  // namespace tallowmarch::platform
