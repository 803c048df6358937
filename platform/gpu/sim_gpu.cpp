/*
 * SimGpu answers GpuLayer calls from an adapter topology it holds and a GpuFaults object that it
 * shares with every CpuDevice it makes. CreateFactory builds a factory from the current topology.
 * CreateDevice first records its arguments, then asks the faults whether to fail, then checks the
 * arguments. Devices are kept as weak pointers, so RemoveDevices reaches only the ones still
 * alive. One mutex guards the topology, the device list, the counter and the last request.
 */
#include "gpu/sim_gpu.h"

namespace tallowmarch::platform {

HMONITOR SimMonitorHandle(std::uintptr_t number) {
  return reinterpret_cast<HMONITOR>(number);
}

// faults_ is built in the initializer list because Reset dereferences it.
SimGpu::SimGpu() : faults_(std::make_shared<GpuFaults>()) {
  Reset();
}

std::vector<AdapterSpec> SimGpu::DefaultTopology() {
  AdapterSpec adapter;
  adapter.desc.description = L"Sim GPU";
  adapter.desc.vendorId = 0x1414;
  OutputSpec output;
  output.desc.deviceName = L"\\\\.\\DISPLAY1";
  output.desc.desktopCoordinates = {0, 0, 1920, 1080};
  output.desc.monitor = SimMonitorHandle(1);
  adapter.outputs.push_back(output);
  return {adapter};
}

HRESULT SimGpu::CreateFactory(std::shared_ptr<GpuFactory>& out) {
  out.reset();
  const HRESULT hr = faults_->Check(GpuCall::CreateFactory);
  if (FAILED(hr)) return hr;
  MutexLock lock(mutex_);
  out = CreateTopologyFactory(topology_);
  return S_OK;
}

HRESULT SimGpu::CreateDevice(const std::shared_ptr<GpuAdapter>& adapter, DriverType driverType,
                             std::uint32_t flags, const std::uint32_t* featureLevels,
                             std::uint32_t featureLevelCount, std::uint32_t sdkVersion,
                             std::shared_ptr<GpuDevice>& out, std::uint32_t* chosenLevel) {
  out.reset();
  SimDeviceRequest request;
  request.hadAdapter = adapter != nullptr;
  // When no adapter spec is found, adapterDescription stays empty.
  if (const AdapterSpec* spec = TopologyAdapterSpec(adapter)) {
    request.adapterDescription = spec->desc.description;
  }
  request.driverType = driverType;
  request.flags = flags;
  request.featureLevelsGiven = featureLevels != nullptr;
  request.featureLevelCount = featureLevelCount;
  request.sdkVersion = sdkVersion;
  {
    MutexLock lock(mutex_);
    lastRequest_ = request;
  }
  const HRESULT hr = faults_->Check(GpuCall::CreateDevice);
  if (FAILED(hr)) return hr;
  // An adapter must come with DriverType::Unknown, and a null adapter with any other type; a
  // mismatch is E_INVALIDARG.
  if ((adapter != nullptr) != (driverType == DriverType::Unknown)) return E_INVALIDARG;
  if (sdkVersion != kSdkVersion || (featureLevels == nullptr && featureLevelCount != 0)) {
    return E_INVALIDARG;
  }
  std::shared_ptr<CpuDevice> device = CpuDevice::Create(faults_);
  {
    MutexLock lock(mutex_);
    ++devicesCreated_;
    // Expired entries are pruned on each creation, so the list does not keep growing with released
    // devices.
    std::erase_if(devices_, [](const std::weak_ptr<CpuDevice>& d) { return d.expired(); });
    devices_.push_back(device);
  }
  // On success, kFeatureLevel11_0 is reported whatever levels were requested.
  if (chosenLevel != nullptr) *chosenLevel = kFeatureLevel11_0;
  out = std::move(device);
  return S_OK;
}

void SimGpu::SetTopology(std::vector<AdapterSpec> adapters) {
  MutexLock lock(mutex_);
  topology_ = std::move(adapters);
}

std::vector<AdapterSpec> SimGpu::Topology() const {
  MutexLock lock(mutex_);
  return topology_;
}

void SimGpu::RemoveDevices(HRESULT reason) {
  // Strong references are taken under the lock and MarkRemoved is called after it is released, so
  // device code never runs while mutex_ is held.
  std::vector<std::shared_ptr<CpuDevice>> live;
  {
    MutexLock lock(mutex_);
    for (const std::weak_ptr<CpuDevice>& d : devices_) {
      if (auto device = d.lock()) live.push_back(std::move(device));
    }
  }
  for (const auto& device : live) device->MarkRemoved(reason);
}

int SimGpu::DevicesCreated() const {
  MutexLock lock(mutex_);
  return devicesCreated_;
}

SimDeviceRequest SimGpu::LastDeviceRequest() const {
  MutexLock lock(mutex_);
  return lastRequest_;
}

void SimGpu::Reset() {
  faults_->Reset();
  MutexLock lock(mutex_);
  topology_ = DefaultTopology();
  devices_.clear();
  devicesCreated_ = 0;
  lastRequest_ = {};
}

}  // namespace tallowmarch::platform
