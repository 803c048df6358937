/*
 * Simulates a screen-capture layer in which windows and monitors are plain specs held by
 * SimCapture, and every item, frame pool, session and frame keeps its state under the layer's one
 * mutex_ and wakes others through changed_. StartCapture gives each session a thread running
 * SessionLoop, which waits for a scene tick, posted steps or a resize. It then renders a pattern
 * into a reused CPU-writable texture, queues a SimFrame on the pool and fires FrameArrived outside
 * the lock. A frame holds one of the pool's buffers until it is closed. CloseWindow and
 * RemoveMonitor mark items closed and fire their Closed handlers on a separate event thread.
 * SetFailure makes any API step return a chosen HRESULT before it does its work.
 */
#include "capture/sim_capture.h"

#include <algorithm>
#include <chrono>

#include "common/callback_registry.h"

namespace tallowmarch::platform {

using Clock = std::chrono::steady_clock;

namespace {

// Handles are compared as integers, so one field can hold either an HWND or an HMONITOR.
std::uintptr_t Key(const void* handle) {
  return reinterpret_cast<std::uintptr_t>(handle);
}

}  // namespace

// What an item captures: `monitor` selects which spec list to search for `handle`. Size and
// SessionLoop look the spec up again each time, so a resize shows at once, and a target whose spec
// is gone yields no size.
struct SimCapture::Target {
  bool monitor = false;
  std::uintptr_t handle = 0;
};

// ---- frames, items, pools, sessions ------------------------------------------------------

class SimSurface final : public Direct3DSurface {
 public:
  // `failure` is read from the layer when SimFrame::Surface runs, so GetTexture keeps failing or
  // succeeding as the step stood then, whatever is set later.
  SimSurface(TexturePtr texture, HRESULT failure)
      : texture_(std::move(texture)), failure_(failure) {}
  HRESULT GetTexture(TexturePtr& out) override {
    if (FAILED(failure_)) return failure_;
    out = texture_;
    return S_OK;
  }

 private:
  TexturePtr texture_;
  HRESULT failure_;
};

class SimFramePool;

// A delivered frame holds its texture until Close. The pool link is weak, so a frame that outlives
// its pool still closes and still lowers the layer's count.
class SimFrame final : public CaptureFrame {
 public:
  SimFrame(SimCapture& layer, std::weak_ptr<SimFramePool> pool, TexturePtr texture, SizeInt32 size)
      : layer_(layer), pool_(std::move(pool)), texture_(std::move(texture)), size_(size) {}
  // Dropping a frame without Close still frees its buffer slot and wakes a session that waits for
  // one.
  ~SimFrame() override { Close(); }

  HRESULT Surface(std::shared_ptr<Direct3DSurface>& out) override;
  SizeInt32 ContentSize() const override { return size_; }
  void Close() override;
  void CloseLocked() REQUIRES(layer_.mutex_);

 private:
  friend class SimFramePool;  // closes its queued frames under their (its) layer's lock
  SimCapture& layer_;
  std::weak_ptr<SimFramePool> pool_;
  TexturePtr texture_ GUARDED_BY(layer_.mutex_);  // dropped at Close
  SizeInt32 size_;
  bool closed_ GUARDED_BY(layer_.mutex_) = false;
};

// Each item made by CreateItemForWindow or CreateItemForMonitor is owned by a shared_ptr and
// listed weakly in the layer's items_, which is how CloseTarget finds it.
class SimItem final : public CaptureItem, public std::enable_shared_from_this<SimItem> {
 public:
  SimItem(SimCapture& layer, SimCapture::Target target) : layer_(layer), target_(target) {}

  HRESULT Size(SizeInt32& out) override;
  HRESULT Closed(ClosedHandler handler, EventRevoker& out) override;
  void FireClosed();

  SimCapture& layer_;
  const SimCapture::Target target_;
  // Set by CloseTarget under the lock before the Closed handlers are posted, so SessionLoop stops
  // delivering before any handler runs.
  bool closed_ GUARDED_BY(layer_.mutex_) = false;
  CallbackRegistry<ClosedHandler> closedHandlers_;
};

class SimSession;

class SimFramePool final : public CaptureFramePool,
                           public std::enable_shared_from_this<SimFramePool> {
 public:
  SimFramePool(SimCapture& layer, std::shared_ptr<Direct3DDevice> device, std::int32_t buffers)
      : layer_(layer), device_(std::move(device)), buffers_(buffers) {}
  ~SimFramePool() override;

  HRESULT TryGetNextFrame(std::shared_ptr<CaptureFrame>& out) override;
  HRESULT CreateCaptureSession(const std::shared_ptr<CaptureItem>& item,
                               std::shared_ptr<CaptureSession>& out) override;
  HRESULT FrameArrived(FrameArrivedHandler handler, EventRevoker& out) override;
  HRESULT Close() override;
  void FireFrameArrived();
  // Closes the queued frames and moves them to `dropped`, to be destroyed without the lock.
  void CloseFramesLocked(std::deque<std::shared_ptr<SimFrame>>& dropped) REQUIRES(layer_.mutex_);

  SimCapture& layer_;
  const std::shared_ptr<Direct3DDevice> device_;
  // The most frames that may be out at once. With 2, a third frame waits in SessionLoop until one
  // of the first two is closed.
  const std::int32_t buffers_;
  CallbackRegistry<FrameArrivedHandler> frameArrivedHandlers_;
  std::deque<std::shared_ptr<SimFrame>> queue_ GUARDED_BY(layer_.mutex_);
  // Frames delivered or being rendered, not closed.
  std::int32_t outstanding_ GUARDED_BY(layer_.mutex_) = 0;
  bool closed_ GUARDED_BY(layer_.mutex_) = false;
  // Weak, so the pool can close the sessions that are still alive without keeping them alive
  // itself.
  std::vector<std::weak_ptr<SimSession>> sessions_ GUARDED_BY(layer_.mutex_);
};

class SimSession final : public CaptureSession, public std::enable_shared_from_this<SimSession> {
 public:
  SimSession(SimCapture& layer, std::shared_ptr<SimFramePool> pool, std::shared_ptr<SimItem> item)
      : layer_(layer), pool_(std::move(pool)), item_(std::move(item)) {}
  ~SimSession() override {
    // CloseNow joins the thread unless the destructor runs on that thread.
    CloseNow();
    // Released from its own handler: this runs on the session's thread, which touches nothing
    // of the session once the handler's call returns.
    if (thread_.joinable()) thread_.detach();
  }

  HRESULT StartCapture() override;
  HRESULT SetIsBorderRequired(bool required) override;
  HRESULT Close() override;
  void CloseNow();

  SimCapture& layer_;
  const std::shared_ptr<SimFramePool> pool_;
  const std::shared_ptr<SimItem> item_;
  bool started_ GUARDED_BY(layer_.mutex_) = false;
  bool closed_ GUARDED_BY(layer_.mutex_) = false;
  // Snapshots of the layer's counters. SessionLoop turns the difference into work: postedSteps_ at
  // 5 against a seenPosted_ of 3 adds 2 pending steps.
  std::uint64_t seenPosted_ GUARDED_BY(layer_.mutex_) = 0;
  std::uint64_t seenResize_ GUARDED_BY(layer_.mutex_) = 0;
  // Each pending step delivers one frame with a content index of its own.
  std::uint64_t pendingSteps_ GUARDED_BY(layer_.mutex_) = 0;
  bool dirty_ GUARDED_BY(layer_.mutex_) = false;
  // Passed to ScenePixel. It advances once per tick, per resize seen and per step consumed.
  std::uint64_t contentIndex_ GUARDED_BY(layer_.mutex_) = 0;
  // When a moving scene next makes the session dirty.
  Clock::time_point nextTick_ GUARDED_BY(layer_.mutex_){};
  // Only the session's thread (and CloseNow after the join): the frame surfaces, reused once
  // nobody else holds them.
  std::vector<TexturePtr> surfaces_;
  std::thread thread_;  // joined by CloseNow; detached by a destructor that runs on it
};

// The injected FrameSurface failure is checked first, so it is returned even for a closed frame.
HRESULT SimFrame::Surface(std::shared_ptr<Direct3DSurface>& out) {
  MutexLock lock(layer_.mutex_);
  const HRESULT surfaceFailure = layer_.Failure(SimCaptureStep::FrameSurface);
  if (FAILED(surfaceFailure)) return surfaceFailure;
  if (closed_) return MakeHresult(0x80000013u);  // RO_E_CLOSED
  out = std::make_shared<SimSurface>(texture_, layer_.Failure(SimCaptureStep::SurfaceTexture));
  return S_OK;
}

void SimFrame::Close() {
  MutexLock lock(layer_.mutex_);
  CloseLocked();
}

// Idempotent. It frees the pool slot (when the pool still lives) and the layer-wide count, and
// notifies changed_ so a session waiting for a buffer wakes.
void SimFrame::CloseLocked() {
  if (closed_) return;
  closed_ = true;
  texture_.reset();
  if (std::shared_ptr<SimFramePool> pool = pool_.lock()) {
    pool->layer_.mutex_.AssertHeld();  // a frame's pool is of the frame's layer
    --pool->outstanding_;
  }
  --layer_.framesOutstanding_;
  layer_.changed_.NotifyAll();
}

HRESULT SimItem::Size(SizeInt32& out) {
  MutexLock lock(layer_.mutex_);
  const HRESULT failure = layer_.Failure(SimCaptureStep::ItemSize);
  if (FAILED(failure)) return failure;
  // When no spec matches the target, `out` keeps what it held.
  if (target_.monitor) {
    for (const SimMonitorSpec& m : layer_.monitors_)
      if (Key(m.handle) == target_.handle) out = m.size;
  } else {
    for (const SimWindowSpec& w : layer_.windows_)
      if (Key(w.handle) == target_.handle) out = w.size;
  }
  return S_OK;
}

HRESULT SimItem::Closed(ClosedHandler handler, EventRevoker& out) {
  {
    MutexLock lock(layer_.mutex_);
    const HRESULT failure = layer_.Failure(SimCaptureStep::RegisterClosed);
    if (FAILED(failure)) return failure;
  }
  // shared_from_this requires the item to be owned by a shared_ptr, as every item this layer
  // creates is.
  out = EventRevoker(Remover(shared_from_this(), &SimItem::closedHandlers_,
                             closedHandlers_.Add(std::move(handler))));
  return S_OK;
}

// Runs on the event thread. The count that ForEach returns is added to the layer's handler-failure
// total.
void SimItem::FireClosed() {
  layer_.CountHandlerFailures(
      closedHandlers_.ForEach([this](ClosedHandler& handler) { handler(*this); }));
}

SimFramePool::~SimFramePool() {
  // Declared before the lock, so it is destroyed after the lock is released. Each frame's
  // destructor calls Close, which takes that lock, and then returns early because the frame is
  // already closed.
  std::deque<std::shared_ptr<SimFrame>> dropped;  // destroyed after the lock is released
  MutexLock lock(layer_.mutex_);
  CloseFramesLocked(dropped);
  // Balances the increment in CreateFreeThreadedFramePool.
  --layer_.livePools_;
}

// Every `out` below is assigned after the layer lock is released: what it held before may be
// a frame, session or pool whose destruction takes that lock.

HRESULT SimFramePool::TryGetNextFrame(std::shared_ptr<CaptureFrame>& out) {
  // An empty queue gives a null `out` with S_OK.
  std::shared_ptr<SimFrame> next;
  {
    MutexLock lock(layer_.mutex_);
    const HRESULT failure = layer_.Failure(SimCaptureStep::TryGetNextFrame);
    if (FAILED(failure)) return failure;
    if (!queue_.empty()) {
      next = std::move(queue_.front());
      queue_.pop_front();
    }
  }
  out = std::move(next);
  return S_OK;
}

HRESULT SimFramePool::CreateCaptureSession(const std::shared_ptr<CaptureItem>& item,
                                           std::shared_ptr<CaptureSession>& out) {
  // Only items made by a SimCapture are accepted.
  auto simItem = std::dynamic_pointer_cast<SimItem>(item);
  if (!simItem) return E_INVALIDARG;
  std::shared_ptr<SimSession> session;
  {
    MutexLock lock(layer_.mutex_);
    const HRESULT failure = layer_.Failure(SimCaptureStep::CreateCaptureSession);
    if (FAILED(failure)) return failure;
    if (closed_) return MakeHresult(0x80000013u);  // RO_E_CLOSED
    // The session holds its pool and item strongly. Both lists that record the session hold it
    // weakly.
    session = std::make_shared<SimSession>(layer_, shared_from_this(), std::move(simItem));
    sessions_.push_back(session);
    // The layer's list is only pruned by Reset.
    layer_.sessions_.push_back(session);
  }
  out = std::move(session);
  return S_OK;
}

HRESULT SimFramePool::FrameArrived(FrameArrivedHandler handler, EventRevoker& out) {
  {
    MutexLock lock(layer_.mutex_);
    const HRESULT failure = layer_.Failure(SimCaptureStep::RegisterFrameArrived);
    if (FAILED(failure)) return failure;
  }
  out = EventRevoker(Remover(shared_from_this(), &SimFramePool::frameArrivedHandlers_,
                             frameArrivedHandlers_.Add(std::move(handler))));
  return S_OK;
}

// Sessions are gathered under the lock but closed after it is released: CloseNow joins their
// threads, and a loop cannot finish its iteration without the lock.
HRESULT SimFramePool::Close() {
  std::vector<std::shared_ptr<SimSession>> sessions;
  std::deque<std::shared_ptr<SimFrame>> dropped;  // destroyed after the lock is released
  {
    MutexLock lock(layer_.mutex_);
    const HRESULT failure = layer_.Failure(SimCaptureStep::PoolClose);
    if (FAILED(failure)) return failure;
    // Also makes CreateCaptureSession and StartCapture answer RO_E_CLOSED from now on.
    closed_ = true;
    CloseFramesLocked(dropped);
    for (auto& weak : sessions_)
      if (auto session = weak.lock()) sessions.push_back(std::move(session));
    // Wakes session loops so they see pool.closed_ and stop waiting for buffers.
    layer_.changed_.NotifyAll();
  }
  for (auto& session : sessions) session->CloseNow();
  return S_OK;
}

// Only queued, undelivered frames are closed here. Frames already taken by TryGetNextFrame stay
// open until their holders close them. The swap leaves queue_ empty.
void SimFramePool::CloseFramesLocked(std::deque<std::shared_ptr<SimFrame>>& dropped) {
  for (auto& frame : queue_) {
    frame->layer_.mutex_.AssertHeld();  // the pool's frames are of the pool's layer
    frame->CloseLocked();
  }
  dropped.swap(queue_);
}

void SimFramePool::FireFrameArrived() {
  layer_.CountHandlerFailures(
      frameArrivedHandlers_.ForEach([this](FrameArrivedHandler& handler) { handler(*this); }));
}

// Everything runs under the lock, so the new thread's SessionLoop blocks on the lock until this
// returns.
HRESULT SimSession::StartCapture() {
  MutexLock lock(layer_.mutex_);
  const HRESULT failure = layer_.Failure(SimCaptureStep::StartCapture);
  if (FAILED(failure)) return failure;
  pool_->layer_.mutex_.AssertHeld();  // the pool is of the session's layer
  if (closed_ || pool_->closed_) return MakeHresult(0x80000013u);  // RO_E_CLOSED
  if (started_) return E_FAIL;                                     // a session starts once
  started_ = true;
  dirty_ = true;  // the first frame comes at once, whatever the scene does
  // Steps posted before the start are not replayed: only later PostFrames calls count for this
  // session.
  seenPosted_ = layer_.postedSteps_;
  seenResize_ = layer_.resizeEpoch_;
  // With a moving scene, the loop's first pass also counts as a tick.
  nextTick_ = Clock::now();
  ++layer_.runningSessions_;
  // The thread gets a weak pointer so the loop can tell when a handler has released the session.
  thread_ = std::thread([this, self = weak_from_this()] { layer_.SessionLoop(*this, self); });
  return S_OK;
}

// An Absent property answers E_NOINTERFACE before any injected failure. A Failing property answers
// E_ACCESSDENIED unless an injected failure takes precedence. lastBorder_ records only successful
// calls.
HRESULT SimSession::SetIsBorderRequired(bool required) {
  MutexLock lock(layer_.mutex_);
  if (layer_.border_ == SimBorderProperty::Absent) return E_NOINTERFACE;
  HRESULT failure = layer_.Failure(SimCaptureStep::SetIsBorderRequired);
  if (layer_.border_ == SimBorderProperty::Failing && SUCCEEDED(failure)) failure = E_ACCESSDENIED;
  if (FAILED(failure)) return failure;
  layer_.lastBorder_ = required;
  return S_OK;
}

// An injected failure leaves the session running.
HRESULT SimSession::Close() {
  {
    MutexLock lock(layer_.mutex_);
    const HRESULT failure = layer_.Failure(SimCaptureStep::SessionClose);
    if (FAILED(failure)) return failure;
  }
  CloseNow();
  return S_OK;
}

// closed_ guards the count, so runningSessions_ drops once, and only for a session that was
// started.
void SimSession::CloseNow() {
  {
    MutexLock lock(layer_.mutex_);
    if (!closed_) {
      closed_ = true;
      if (started_) --layer_.runningSessions_;
      layer_.changed_.NotifyAll();
    }
  }
  // Closed from its own handler: the loop ends by itself once the handler returns, and the
  // destructor joins it.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    // surfaces_ is cleared only after the join, when no thread uses it any more.
    thread_.join();
    surfaces_.clear();  // their memory goes back to the device
  }
}

// ---- the layer -----------------------------------------------------------------------------

SimCapture::SimCapture() {
  // Reset loads the default scene before the event thread can run anything.
  Reset();
  eventThread_ = std::thread([this] { EventLoop(); });
}

SimCapture::~SimCapture() {
  {
    MutexLock lock(eventMutex_);
    // EventLoop returns only once events_ is empty, so events already posted still run before the
    // join.
    stopEvents_ = true;
  }
  eventCv_.NotifyAll();
  if (eventThread_.joinable()) eventThread_.join();
}

// One HRESULT per SimCaptureStep; Reset sets every entry to S_OK.
HRESULT SimCapture::Failure(SimCaptureStep step) const {
  return failures_[static_cast<int>(step)];
}

// Unknown windows answer false, and so do windows that CloseWindow has marked invalid.
bool SimCapture::IsWindow(HWND window) {
  MutexLock lock(mutex_);
  for (const SimWindowSpec& w : windows_)
    if (w.handle == window) return w.valid;
  return false;
}

// The flags are ignored. A known window whose spec has no monitor also gets the first monitor.
HMONITOR SimCapture::MonitorFromWindow(HWND window, std::uint32_t) {
  MutexLock lock(mutex_);
  for (const SimWindowSpec& w : windows_)
    if (w.handle == window && w.monitor != nullptr) return w.monitor;
  // MONITOR_DEFAULTTONEAREST: an unknown window is nearest to the primary monitor.
  return monitors_.empty() ? nullptr : monitors_.front().handle;
}

HRESULT SimCapture::CreateDirect3DDevice(const std::shared_ptr<GpuDevice>& device,
                                         std::shared_ptr<Direct3DDevice>& out) {
  {
    MutexLock lock(mutex_);
    const HRESULT failure = Failure(SimCaptureStep::CreateDirect3DDevice);
    if (FAILED(failure)) return failure;
  }
  // The injected failure is checked first, so it wins over a null device.
  if (!device) return E_POINTER;
  out = std::make_shared<Direct3DDevice>(device);
  return S_OK;
}

HRESULT SimCapture::CreateItemForWindow(HWND window, std::shared_ptr<CaptureItem>& out) {
  MutexLock lock(mutex_);
  const HRESULT failure = Failure(SimCaptureStep::CreateItem);
  if (FAILED(failure)) return failure;
  const auto it = std::find_if(windows_.begin(), windows_.end(),
                               [&](const SimWindowSpec& w) { return w.handle == window; });
  // A window closed through CloseWindow stays listed but is refused here.
  if (it == windows_.end() || !it->valid) return E_INVALIDARG;
  auto item = std::make_shared<SimItem>(*this, Target{false, Key(window)});
  // Listed weakly for CloseTarget; a later Reset prunes expired entries.
  items_.push_back(item);
  ++itemsCreated_;
  // Unlocked before `out` is assigned, for the reason given above TryGetNextFrame.
  lock.Unlock();
  out = std::move(item);
  return S_OK;
}

HRESULT SimCapture::CreateItemForMonitor(HMONITOR monitor, std::shared_ptr<CaptureItem>& out) {
  MutexLock lock(mutex_);
  const HRESULT failure = Failure(SimCaptureStep::CreateItem);
  if (FAILED(failure)) return failure;
  const auto it = std::find_if(monitors_.begin(), monitors_.end(),
                               [&](const SimMonitorSpec& m) { return m.handle == monitor; });
  // A monitor taken away with RemoveMonitor is no longer in the list, so it is refused.
  if (it == monitors_.end()) return E_INVALIDARG;
  auto item = std::make_shared<SimItem>(*this, Target{true, Key(monitor)});
  items_.push_back(item);
  ++itemsCreated_;
  lock.Unlock();
  out = std::move(item);
  return S_OK;
}

HRESULT SimCapture::CreateFreeThreadedFramePool(const std::shared_ptr<Direct3DDevice>& device,
                                                std::int32_t pixelFormat,
                                                std::int32_t numberOfBuffers, SizeInt32 size,
                                                std::shared_ptr<CaptureFramePool>& out) {
  {
    MutexLock lock(mutex_);
    const HRESULT failure = Failure(SimCaptureStep::CreateFramePool);
    if (FAILED(failure)) return failure;
    // Only the one BGRA format, at least one buffer, and a positive size are accepted. `size` is
    // only checked: frames take their size from the target.
    if (!device || !device->Device() || pixelFormat != kPixelFormatB8G8R8A8UIntNormalized ||
        numberOfBuffers < 1 || size.Width <= 0 || size.Height <= 0)
      return E_INVALIDARG;
    // Counted before the pool exists. The pool's destructor takes the count down again.
    ++livePools_;
  }
  out = std::make_shared<SimFramePool>(*this, device, numberOfBuffers);
  return S_OK;
}

HRESULT SimCapture::IsPropertyPresent(const std::wstring& typeName,
                                      const std::wstring& propertyName, bool& present) {
  MutexLock lock(mutex_);
  const HRESULT failure = Failure(SimCaptureStep::IsPropertyPresent);
  if (FAILED(failure)) return failure;
  // True only for IsBorderRequired on the session type, and only while the property is not Absent.
  present = border_ != SimBorderProperty::Absent &&
            typeName == L"Windows.Graphics.Capture.GraphicsCaptureSession" &&
            propertyName == L"IsBorderRequired";
  return S_OK;
}

// Solid returns the color with alpha forced to opaque. The gradient shifts with the index: at
// index 0, pixel (10,4) gives b 10, g 4, r 7, that is 0xFF07040A; at index 1 it gives 0xFF0C050D.
std::uint32_t SimCapture::ScenePixel(SimScenePattern pattern, std::uint32_t color,
                                     std::uint64_t index, std::int32_t x, std::int32_t y) {
  if (pattern == SimScenePattern::Solid) return color | 0xFF000000u;
  const auto i = static_cast<std::uint32_t>(index);
  const std::uint32_t b = (static_cast<std::uint32_t>(x) + 3 * i) & 0xFF;
  const std::uint32_t g = (static_cast<std::uint32_t>(y) + i) & 0xFF;
  const std::uint32_t r = ((static_cast<std::uint32_t>(x + y) >> 1) + 5 * i) & 0xFF;
  return 0xFF000000u | (r << 16) | (g << 8) | b;
}

// The session, its pool and its item keep their state under this layer's lock, which each
// names through a reference of its own: the analysis cannot tell that those are this layer, and
// the loop steps out of the lock twice a frame, so an assertion that they are would outlive the
// lock it stands for.
void SimCapture::SessionLoop(SimSession& session,
                             const std::weak_ptr<SimSession>& self) NO_THREAD_SAFETY_ANALYSIS {
  // The lock is held for the whole loop except while rendering and while firing handlers.
  MutexLock lock(mutex_);
  while (!session.closed_) {
    const Clock::time_point now = Clock::now();
    // Without ticking, the interval is not used for waiting: the loop then waits for a notify with
    // no deadline. At a rate of 30 the interval is about 33.3 ms.
    const bool ticking = moving_ && rate_ > 0.0;
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(ticking ? 1.0 / rate_ : 1.0));
    if (postedSteps_ != session.seenPosted_) {
      session.pendingSteps_ += postedSteps_ - session.seenPosted_;
      session.seenPosted_ = postedSteps_;
    }
    // resizeEpoch_ is layer-wide, so a resize of any target makes every session dirty, including
    // sessions on other targets.
    if (resizeEpoch_ != session.seenResize_) {
      session.seenResize_ = resizeEpoch_;
      session.dirty_ = true;
      ++session.contentIndex_;
    }
    if (ticking && now >= session.nextTick_) {
      session.dirty_ = true;
      ++session.contentIndex_;
      session.nextTick_ += interval;
      // After a long stall the next tick would stay in the past. Restarting from now gives one
      // frame rather than a burst of catch-up frames.
      if (session.nextTick_ <= now) session.nextTick_ = now + interval;  // fell behind
    }

    SimFramePool& pool = *session.pool_;
    const bool wanted = session.dirty_ || session.pendingSteps_ > 0;
    // Delivery waits while the item or pool is closed or every buffer is out. Each of these
    // changes with a notify of changed_.
    const bool deliverable =
        !session.item_->closed_ && !pool.closed_ && pool.outstanding_ < pool.buffers_;
    if (!wanted || !deliverable) {
      if (ticking)
        changed_.WaitUntil(mutex_, session.nextTick_);
      else
        changed_.Wait(mutex_);
      continue;
    }
    // Each step uses up its own content index. dirty_ clears only once no steps are left, so a
    // tick that falls during steps is absorbed: dirty plus 2 steps gives exactly 2 frames.
    if (session.pendingSteps_ > 0) {
      --session.pendingSteps_;
      ++session.contentIndex_;
    }
    if (session.pendingSteps_ == 0) session.dirty_ = false;

    // Render and upload without the lock; the buffer is reserved meanwhile.
    SizeInt32 size{};
    const Target& target = session.item_->target_;
    // The size is read under the lock. A target whose spec is gone leaves it 0 by 0, no texture is
    // made and nothing is delivered.
    for (const SimMonitorSpec& m : monitors_)
      if (target.monitor && Key(m.handle) == target.handle) size = m.size;
    for (const SimWindowSpec& w : windows_)
      if (!target.monitor && Key(w.handle) == target.handle) size = w.size;
    const SimScenePattern pattern = pattern_;
    const std::uint32_t color = color_;
    const std::uint64_t index = session.contentIndex_;
    // Reserved before unlocking, so other threads see the buffer as taken while the frame renders.
    ++pool.outstanding_;
    ++framesOutstanding_;
    lock.Unlock();

    TexturePtr texture;
    if (size.Width > 0 && size.Height > 0)
      texture = RenderFrame(session, *pool.device_->Device(), size, pattern, color, index);

    lock.Lock();
    // Closed during rendering, or nothing rendered: the reserved slot is handed back and waiters
    // are woken.
    if (!texture || session.closed_ || pool.closed_) {
      --pool.outstanding_;  // a lost device or a closed capture: nothing is delivered
      --framesOutstanding_;
      changed_.NotifyAll();
      continue;
    }
    // The frame keeps only a weak link to the pool, taken from the pool's own shared_ptr.
    pool.queue_.push_back(std::make_shared<SimFrame>(
        *this, std::static_pointer_cast<SimFramePool>(pool.shared_from_this()), std::move(texture),
        size));
    ++framesDelivered_;
    lock.Unlock();
    // A handler may release the session. Once it is gone or going (its destructor ran here,
    // or runs on another thread and joins this one), nothing of it may be touched.
    if (!FireHolding(self, [&pool] { pool.FireFrameArrived(); })) return;
    lock.Lock();
  }
}

// Draws content frame `index` into a surface: one this session made before that nobody else
// holds any more (no frame, no queued GPU command), else a new one. Reusing them keeps a long
// capture from allocating a full frame per delivery. Null when the device is lost.
TexturePtr SimCapture::RenderFrame(SimSession& session, GpuDevice& device, SizeInt32 size,
                                   SimScenePattern pattern, std::uint32_t color,
                                   std::uint64_t index) {
  // Non-negative sizes only: SessionLoop calls this only for a positive width and height.
  const auto width = static_cast<std::uint32_t>(size.Width);
  const auto height = static_cast<std::uint32_t>(size.Height);
  auto& surfaces = session.surfaces_;
  TexturePtr texture;
  for (auto it = surfaces.begin(); it != surfaces.end();) {
    TextureDesc desc;
    (*it)->GetDesc(desc);
    // A surface that a frame or a queued copy still holds is skipped, even when its size matches.
    const bool free = it->use_count() == 1;  // only this list holds it: nobody can take it
    // Free surfaces of another size are dropped. Held ones stay until a later pass finds them
    // free.
    if (free && (desc.width != width || desc.height != height)) {
      it = surfaces.erase(it);  // a size of the past
      continue;
    }
    // The first free surface of the right size is used. The scan goes on only to drop free
    // surfaces of other sizes.
    if (free && !texture) texture = *it;
    ++it;
  }
  if (!texture) {
    TextureDesc desc;
    desc.width = width;
    desc.height = height;
    desc.format = kFormatB8G8R8A8Unorm;
    // Written whole by the CPU, only read by the engine's copy: each grab discards the old
    // contents, so one still held by a copy stays with it instead of being copied aside.
    desc.usage = Usage::Dynamic;
    desc.bindFlags = kBindShaderResource;
    desc.cpuAccessFlags = kCpuAccessWrite;
    if (FAILED(device.CreateTexture2D(desc, nullptr, texture))) return nullptr;
    // A few more than the pool's buffers: the engine's queued copies may hold some a while.
    if (surfaces.size() < 8) surfaces.push_back(texture);
  }
  std::shared_ptr<GpuContext> context = device.GetImmediateContext();
  MappedSubresource mapped;
  // Write-discard mapping. A failure returns null, which SessionLoop treats like a lost device.
  if (!context || FAILED(context->Map(texture, 0, kMapWriteDiscard, 0, mapped))) return nullptr;
  for (std::uint32_t y = 0; y < height; ++y) {
    // rowPitch can exceed width times 4, so each row is addressed from the mapped base.
    auto* row = reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(mapped.data) +
                                                 static_cast<std::size_t>(y) * mapped.rowPitch);
    for (std::uint32_t x = 0; x < width; ++x)
      row[x] = ScenePixel(pattern, color, index, static_cast<std::int32_t>(x),
                          static_cast<std::int32_t>(y));
  }
  context->Unmap(texture, 0);
  return texture;
}

// Takes the layer lock itself. FireClosed and FireFrameArrived call it only while the lock is not
// held.
void SimCapture::CountHandlerFailures(int count) {
  MutexLock lock(mutex_);
  handlerFailures_ += static_cast<std::uint64_t>(count);
}

// Events run without eventMutex_, so an event may post further events.
void SimCapture::EventLoop() {
  MutexLock lock(eventMutex_);
  for (;;) {
    eventCv_.Wait(eventMutex_,
                  [&]() REQUIRES(eventMutex_) { return stopEvents_ || !events_.empty(); });
    // Reached empty only when stopping, because the wait ends otherwise only with an event queued.
    if (events_.empty()) return;
    auto event = std::move(events_.front());
    events_.pop_front();
    lock.Unlock();
    event();
    lock.Lock();
  }
}

void SimCapture::PostEvent(std::function<void()> event) {
  {
    MutexLock lock(eventMutex_);
    events_.push_back(std::move(event));
  }
  eventCv_.NotifyOne();
}

// Items are marked closed under the lock, at most once each, and their handlers are posted to the
// event thread after it. The notify lets running sessions notice the closed item.
void SimCapture::CloseTarget(bool monitor, std::uintptr_t handle) {
  std::vector<std::shared_ptr<SimItem>> closing;
  {
    MutexLock lock(mutex_);
    for (auto& weak : items_) {
      auto item = weak.lock();
      if (!item) continue;
      item->layer_.mutex_.AssertHeld();  // the layer's items are of this layer
      if (!item->closed_ && item->target_.monitor == monitor && item->target_.handle == handle) {
        item->closed_ = true;
        closing.push_back(std::move(item));
      }
    }
    changed_.NotifyAll();
  }
  // Each event holds its item, so the item lives until its handlers have run.
  for (auto& item : closing) PostEvent([item] { item->FireClosed(); });
}

// No notify and no items closed: sessions pick up the new sizes when they next render.
void SimCapture::SetMonitors(std::vector<SimMonitorSpec> monitors) {
  MutexLock lock(mutex_);
  monitors_ = std::move(monitors);
}

void SimCapture::SetWindows(std::vector<SimWindowSpec> windows) {
  MutexLock lock(mutex_);
  windows_ = std::move(windows);
}

// The epoch rises even when no window matches, and every session then sends a fresh frame.
void SimCapture::ResizeWindow(HWND window, SizeInt32 size) {
  MutexLock lock(mutex_);
  for (SimWindowSpec& w : windows_)
    if (w.handle == window) w.size = size;
  ++resizeEpoch_;
  changed_.NotifyAll();
}

void SimCapture::ResizeMonitor(HMONITOR monitor, SizeInt32 size) {
  MutexLock lock(mutex_);
  for (SimMonitorSpec& m : monitors_)
    if (m.handle == monitor) m.size = size;
  ++resizeEpoch_;
  changed_.NotifyAll();
}

// The spec stays with valid false: IsWindow answers false and new items are refused, while
// existing items close through CloseTarget.
void SimCapture::CloseWindow(HWND window) {
  {
    MutexLock lock(mutex_);
    for (SimWindowSpec& w : windows_)
      if (w.handle == window) w.valid = false;
  }
  CloseTarget(false, Key(window));
}

// The spec is removed, so sessions on it find no size and item Size leaves its output as it was.
void SimCapture::RemoveMonitor(HMONITOR monitor) {
  {
    MutexLock lock(mutex_);
    monitors_.erase(std::remove_if(monitors_.begin(), monitors_.end(),
                                   [&](const SimMonitorSpec& m) { return m.handle == monitor; }),
                    monitors_.end());
  }
  CloseTarget(true, Key(monitor));
}

void SimCapture::SetSceneMoving(bool moving) {
  MutexLock lock(mutex_);
  moving_ = moving;
  changed_.NotifyAll();
}

void SimCapture::SetSceneRate(double framesPerSecond) {
  MutexLock lock(mutex_);
  rate_ = framesPerSecond;
  changed_.NotifyAll();
}

// No notify: the new pattern shows in the next frame rendered for another reason.
void SimCapture::SetScenePattern(SimScenePattern pattern, std::uint32_t bgraColor) {
  MutexLock lock(mutex_);
  pattern_ = pattern;
  color_ = bgraColor;
}

void SimCapture::PostFrames(int count) {
  // A count of zero or less is ignored.
  if (count <= 0) return;
  MutexLock lock(mutex_);
  postedSteps_ += static_cast<std::uint64_t>(count);
  changed_.NotifyAll();
}

// Stays in force until it is changed or Reset clears it.
void SimCapture::SetFailure(SimCaptureStep step, HRESULT hr) {
  MutexLock lock(mutex_);
  failures_[static_cast<int>(step)] = hr;
}

void SimCapture::SetBorderProperty(SimBorderProperty property) {
  MutexLock lock(mutex_);
  border_ = property;
}

std::uint64_t SimCapture::FramesDelivered() const {
  MutexLock lock(mutex_);
  return framesDelivered_;
}

std::uint64_t SimCapture::FramesOutstanding() const {
  MutexLock lock(mutex_);
  return framesOutstanding_;
}

std::uint64_t SimCapture::HandlerFailures() const {
  MutexLock lock(mutex_);
  return handlerFailures_;
}

int SimCapture::RunningSessions() const {
  MutexLock lock(mutex_);
  return runningSessions_;
}

int SimCapture::LivePools() const {
  MutexLock lock(mutex_);
  return livePools_;
}

std::optional<bool> SimCapture::LastBorderRequired() const {
  MutexLock lock(mutex_);
  return lastBorder_;
}

int SimCapture::ItemsCreated() const {
  MutexLock lock(mutex_);
  return itemsCreated_;
}

// framesOutstanding_, runningSessions_ and livePools_ are left as they are, since they count
// objects still alive. Only expired entries are pruned from items_ and sessions_, so live items
// can still be closed.
void SimCapture::Reset() {
  MutexLock lock(mutex_);
  monitors_ = {{reinterpret_cast<HMONITOR>(std::uintptr_t{1}), {1920, 1080}}};
  windows_ = {{reinterpret_cast<HWND>(std::uintptr_t{0x1001}),
               reinterpret_cast<HMONITOR>(std::uintptr_t{1}),
               {1280, 720},
               true}};
  moving_ = true;
  rate_ = 30.0;
  pattern_ = SimScenePattern::MovingGradient;
  color_ = 0xFF3060C0u;
  for (HRESULT& failure : failures_) failure = S_OK;
  border_ = SimBorderProperty::Present;
  lastBorder_.reset();
  handlerFailures_ = 0;
  framesDelivered_ = 0;
  itemsCreated_ = 0;
  items_.erase(
      std::remove_if(items_.begin(), items_.end(), [](const auto& weak) { return weak.expired(); }),
      items_.end());
  sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                 [](const auto& weak) { return weak.expired(); }),
                  sessions_.end());
}

}  // namespace tallowmarch::platform
