/*
 * SimMedia answers MediaLayer calls with scripted results and counts them. Startup returns
 * startupResult_ and Shutdown returns S_OK. Enumeration returns enumerationResult_ when that
 * result fails, and otherwise copies the encoder list. Setters affect later calls only. Reset
 * restores the defaults and zeroes the counters.
 */
#include "media/sim_media.h"

namespace tallowmarch::platform {

SimMedia::SimMedia() {
  Reset();
}

// The flags argument is ignored.
HRESULT SimMedia::Startup(std::uint32_t version, std::uint32_t) {
  MutexLock lock(mutex_);
  ++startupCalls_;
  lastStartupVersion_ = version;
  return startupResult_;
}

HRESULT SimMedia::Shutdown() {
  MutexLock lock(mutex_);
  ++shutdownCalls_;
  return S_OK;
}

HRESULT SimMedia::EnumHardwareH264Encoders(std::uint32_t, std::vector<EncoderActivation>& out) {
  MutexLock lock(mutex_);
  ++enumerationCalls_;
  // The output is cleared first, so a scripted failure leaves it empty.
  out.clear();
  if (FAILED(enumerationResult_)) return enumerationResult_;
  out = encoders_;
  return S_OK;
}

void SimMedia::SetHardwareEncoders(std::vector<EncoderActivation> encoders) {
  MutexLock lock(mutex_);
  encoders_ = std::move(encoders);
}

void SimMedia::SetStartupResult(HRESULT hr) {
  MutexLock lock(mutex_);
  startupResult_ = hr;
}

void SimMedia::SetEnumerationResult(HRESULT hr) {
  MutexLock lock(mutex_);
  enumerationResult_ = hr;
}

void SimMedia::Reset() {
  MutexLock lock(mutex_);
  encoders_ = {{"Sim H.264 Encoder MFT", E_FAIL, 0}};
  startupResult_ = S_OK;
  enumerationResult_ = S_OK;
  // lastStartupVersion_ is reset as well, so a zero read back means Startup has not been called
  // since the reset.
  startupCalls_ = shutdownCalls_ = enumerationCalls_ = 0;
  lastStartupVersion_ = 0;
}

int SimMedia::StartupCalls() const {
  MutexLock lock(mutex_);
  return startupCalls_;
}

int SimMedia::ShutdownCalls() const {
  MutexLock lock(mutex_);
  return shutdownCalls_;
}

int SimMedia::EnumerationCalls() const {
  MutexLock lock(mutex_);
  return enumerationCalls_;
}

std::uint32_t SimMedia::LastStartupVersion() const {
  MutexLock lock(mutex_);
  return lastStartupVersion_;
}

}  // namespace tallowmarch::platform
