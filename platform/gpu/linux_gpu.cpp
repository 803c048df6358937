/*
 * Builds, for linux, a factory with the single CPU adapter and creates CPU-backed devices without
 * faults. The output provider is copied under the mutex and called without it, so each new factory
 * lists the monitors as they are at that moment.
 */
#include "gpu/linux_gpu.h"

#include "gpu/cpu_device.h"
#include "gpu/gpu_topology.h"

namespace tallowmarch::platform {

HRESULT LinuxGpu::CreateFactory(std::shared_ptr<GpuFactory>& out) {
  OutputProvider provider;
  {
    MutexLock lock(mutex_);
    provider = provider_;
  }
  AdapterSpec adapter;
  adapter.desc.description = L"CPU video";
  // Flags 0 marks the adapter as hardware rather than software.
  adapter.desc.flags = 0;  // a hardware adapter: the engine skips software ones
  if (provider) {
    for (OutputDesc& output : provider()) adapter.outputs.push_back({std::move(output)});
  }
  out = CreateTopologyFactory({std::move(adapter)});
  return S_OK;
}

HRESULT LinuxGpu::CreateDevice(const std::shared_ptr<GpuAdapter>& adapter, DriverType driverType,
                               std::uint32_t, const std::uint32_t* featureLevels,
                               std::uint32_t featureLevelCount, std::uint32_t sdkVersion,
                               std::shared_ptr<GpuDevice>& out, std::uint32_t* chosenLevel) {
  out.reset();
  // An adapter needs DriverType::Unknown, and no adapter needs another driver type; any mismatch
  // gives E_INVALIDARG.
  if ((adapter != nullptr) != (driverType == DriverType::Unknown)) return E_INVALIDARG;
  // featureLevels may be null only when featureLevelCount is 0.
  if (sdkVersion != kSdkVersion || (featureLevels == nullptr && featureLevelCount != 0)) {
    return E_INVALIDARG;
  }
  // The adapter, flags and requested levels select nothing: every device is a CPU device without
  // faults, reported at feature level 11_0.
  out = CpuDevice::Create(nullptr);
  if (chosenLevel != nullptr) *chosenLevel = kFeatureLevel11_0;
  return S_OK;
}

void LinuxGpu::SetOutputProvider(OutputProvider provider) {
  MutexLock lock(mutex_);
  provider_ = std::move(provider);
}

}  // namespace tallowmarch::platform
