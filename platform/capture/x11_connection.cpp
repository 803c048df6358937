/*
 * Opens one XCB connection, reads the chosen screen and the versions of MIT-SHM, DAMAGE, Composite
 * and RandR into a shared Core, and then runs a detached thread. That thread blocks in
 * xcb_wait_for_event and hands each event to every subscribed sink that still exists. The Core is
 * held both by the X11Connection and by that thread, so the thread can outlive the wrapper. The
 * destructor sets stopping, sends a client message to the unmapped wake window, and waits until
 * the loop has set done, unless the destructor is itself running on the event thread. Monitor,
 * geometry and atom queries are synchronous request/reply pairs that any thread may issue on the
 * same connection.
 */
#include "capture/x11_connection.h"

#include <sys/socket.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>

#include <cstdlib>
#include <cstring>

#include "common/wide_text.h"

namespace tallowmarch::platform {

namespace {

// XCB allocates replies and events with malloc, so they are released with std::free rather than
// delete.
template <typename T>
struct FreeReply {
  void operator()(T* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply<T>>;

// The type of the client message that tells the event thread to end.
constexpr std::uint32_t kWakeMagic = 0x746d7831u;

// True only for a Unix-domain socket. A failing getsockname also gives false, which turns off
// descriptor-passing SHM.
bool OnLocalSocket(xcb_connection_t* c) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  return getsockname(xcb_get_file_descriptor(c), reinterpret_cast<sockaddr*>(&address), &length) ==
             0 &&
         address.ss_family == AF_UNIX;
}

}  // namespace

struct X11Connection::Core {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  xcb_window_t wakeWindow = 0;  // an unmapped input-only window the destructor wakes us through
  bool hasShm = false;
  bool hasShmFd = false;  // MIT-SHM 1.2: segments attached by file descriptor
  bool hasDamage = false;
  bool hasComposite = false;
  bool hasRandr15 = false;
  std::uint8_t damageNotify = 0;
  std::uint8_t randrFirstEvent = 0;
  std::uint16_t screenWidth = 0, screenHeight = 0;
  // Filled only when the server's image byte order is LSB first, with each depth whose pixmap
  // format is 32 bits per pixel. For example, formats 24@32bpp, 32@32bpp and 16@16bpp give {24,
  // 32}.
  std::vector<std::uint8_t> grabbableDepths;

  std::atomic<bool> broken{false};    // written by the event thread when the server goes away
  std::atomic<bool> stopping{false};  // written by the X11Connection destructor

  // Guards sinks; never held while a sink runs. Taken under a capture pool's lock (a session's
  // start); takes nothing else.
  Mutex sinksMutex;
  std::vector<std::weak_ptr<X11EventSink>> sinks GUARDED_BY(sinksMutex);

  // The event thread runs detached (a server that goes away ends it long before anyone could
  // join it); the X11Connection destructor waits for this instead.
  Mutex doneMutex;  // guards done; taken on its own
  CondVar doneCv;
  bool done GUARDED_BY(doneMutex) = false;

  ~Core() {
    if (connection != nullptr) xcb_disconnect(connection);
  }

  // Returns strong references to the sinks that still exist and erases expired entries as it goes.
  // The lock is released before the caller invokes the sinks, so a sink may call Subscribe from
  // inside a callback without deadlock.
  std::vector<std::shared_ptr<X11EventSink>> LiveSinks() {
    MutexLock lock(sinksMutex);
    std::vector<std::shared_ptr<X11EventSink>> live;
    for (auto it = sinks.begin(); it != sinks.end();) {
      if (auto sink = it->lock()) {
        live.push_back(std::move(sink));
        ++it;
      } else {
        it = sinks.erase(it);
      }
    }
    return live;
  }

  // done is set only after Loop returns by any path, and the destructor waits for exactly that.
  // The thread's lambda holds the Core by shared_ptr, so the Core is still valid here.
  void EventLoop() {
    Loop();
    MutexLock lock(doneMutex);
    done = true;
    doneCv.NotifyAll();
  }

  void Loop() {
    for (;;) {
      // A null result means the connection has failed and no further events will come.
      xcb_generic_event_t* raw = xcb_wait_for_event(connection);
      if (raw == nullptr) {
        broken = true;
        // When the destructor is tearing down, sinks are not told about a lost connection.
        if (!stopping) {
          for (const auto& sink : LiveSinks()) sink->OnConnectionLost();
        }
        return;
      }
      std::unique_ptr<xcb_generic_event_t, FreeReply<xcb_generic_event_t>> event(raw);
      // The high bit marks events delivered through SendEvent, which includes the wake message, so
      // it is masked off before the type is compared.
      if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
        const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(raw);
        // All three checks must hold. A client message to another window, or a wake message that
        // arrives before stopping is set, goes to the sinks like any other event.
        if (message->window == wakeWindow && message->data.data32[0] == kWakeMagic && stopping)
          return;
      }
      for (const auto& sink : LiveSinks()) sink->OnXEvent(*event);
    }
  }
};

HRESULT X11Connection::Open(const std::string& display, std::shared_ptr<X11Connection>& out) {
  out.reset();
  auto core = std::make_shared<Core>();
  int screenNumber = 0;
  // An empty name passes null so that XCB uses $DISPLAY. xcb_connect returns a connection object
  // even on failure; Core's destructor disconnects it.
  core->connection = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
  if (xcb_connection_has_error(core->connection)) return kErrorNoDisplay;
  xcb_connection_t* c = core->connection;

  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  // Steps to the screen named by the display string; for example, screen 1 takes one step. A
  // screen number past the end of the list leaves rem at 0, and Open fails.
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return kErrorNoDisplay;
  const xcb_screen_t* screen = screens.data;
  core->root = screen->root;
  core->screenWidth = screen->width_in_pixels;
  core->screenHeight = screen->height_in_pixels;

  // Pixels are read as BGRX words: 32 bits per pixel, least significant byte first.
  if (setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST) {
    for (xcb_format_iterator_t f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0;
         xcb_format_next(&f)) {
      if (f.data->bits_per_pixel == 32 && f.data->depth >= 24)
        core->grabbableDepths.push_back(f.data->depth);
    }
  }
  bool rootGrabbable = false;
  // The root window itself must be readable as 32-bit pixels, otherwise capture is impossible.
  for (std::uint8_t depth : core->grabbableDepths) rootGrabbable |= depth == screen->root_depth;
  if (!rootGrabbable) return kErrorNoDisplay;

  // Ask for every extension at once, then collect the answers.
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(c, &xcb_shm_id);
  const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
  const xcb_query_extension_reply_t* composite = xcb_get_extension_data(c, &xcb_composite_id);
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
  xcb_shm_query_version_cookie_t shmCookie{};
  xcb_damage_query_version_cookie_t damageCookie{};
  xcb_composite_query_version_cookie_t compositeCookie{};
  xcb_randr_query_version_cookie_t randrCookie{};
  // All version queries are sent before any reply is awaited, so the round trips overlap. A cookie
  // stays zeroed, and is never waited on, when its extension is absent.
  if (shm != nullptr && shm->present) shmCookie = xcb_shm_query_version(c);
  if (damage != nullptr && damage->present) damageCookie = xcb_damage_query_version(c, 1, 1);
  if (composite != nullptr && composite->present)
    compositeCookie = xcb_composite_query_version(c, 0, 2);
  if (randr != nullptr && randr->present) randrCookie = xcb_randr_query_version(c, 1, 5);
  if (shm != nullptr && shm->present) {
    Reply<xcb_shm_query_version_reply_t> r(xcb_shm_query_version_reply(c, shmCookie, nullptr));
    core->hasShm = r != nullptr;
    // Descriptors pass only over a local socket; sending one over TCP would break the
    // connection.
    core->hasShmFd = r != nullptr &&
                     (r->major_version > 1 || (r->major_version == 1 && r->minor_version >= 2)) &&
                     OnLocalSocket(c);
  }
  if (damage != nullptr && damage->present) {
    Reply<xcb_damage_query_version_reply_t> r(
        xcb_damage_query_version_reply(c, damageCookie, nullptr));
    core->hasDamage = r != nullptr;
    // The event code is recorded whenever the extension is present, even if the version reply
    // failed and hasDamage stays false.
    core->damageNotify = static_cast<std::uint8_t>(damage->first_event + XCB_DAMAGE_NOTIFY);
  }
  if (composite != nullptr && composite->present) {
    Reply<xcb_composite_query_version_reply_t> r(
        xcb_composite_query_version_reply(c, compositeCookie, nullptr));
    // Naming a window's pixmap needs version 0.2.
    core->hasComposite = r != nullptr && (r->major_version > 0 || r->minor_version >= 2);
  }
  if (randr != nullptr && randr->present) {
    Reply<xcb_randr_query_version_reply_t> r(
        xcb_randr_query_version_reply(c, randrCookie, nullptr));
    // Accepts 1.5 and above: version 1.6 or 2.0 passes, while 1.4 fails, and Monitors then falls
    // back to the whole screen.
    core->hasRandr15 = r != nullptr && (r->major_version > 1 || r->minor_version >= 5);
    core->randrFirstEvent = randr->first_event;
  }

  // Topology changes: RandR notifications and the root's own configuration.
  const std::uint32_t rootMask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  // StructureNotify on the root delivers a ConfigureNotify for the root when the screen size
  // changes; IsTopologyEvent matches that event.
  xcb_change_window_attributes(c, core->root, XCB_CW_EVENT_MASK, &rootMask);
  if (core->hasRandr15) {
    xcb_randr_select_input(c, core->root,
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
  }
  // The window serves only as the target of the destructor's client message. It is input-only and
  // never mapped, so nothing is shown.
  core->wakeWindow = xcb_generate_id(c);
  xcb_create_window(c, 0, core->wakeWindow, core->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_flush(c);
  // Errors from the requests above arrive asynchronously; this checks only whether the connection
  // itself has failed.
  if (xcb_connection_has_error(c)) return kErrorNoDisplay;

  // The constructor is private, so std::make_shared cannot be used here.
  std::shared_ptr<X11Connection> connection(new X11Connection(core));
  std::thread thread([core] { core->EventLoop(); });
  // The thread id is stored before detaching so that the destructor can tell whether it is running
  // on the event thread.
  connection->eventThread_ = thread.get_id();
  thread.detach();
  out = std::move(connection);
  return S_OK;
}

X11Connection::X11Connection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

X11Connection::~X11Connection() {
  // Set before the send, so the loop accepts the wake message, and a connection loss during
  // shutdown is not reported to sinks.
  core_->stopping = true;
  if (!core_->broken) {
    xcb_client_message_event_t wake{};
    wake.response_type = XCB_CLIENT_MESSAGE;
    wake.format = 32;
    wake.window = core_->wakeWindow;
    wake.data.data32[0] = kWakeMagic;
    // With propagate 0 and an empty event mask, the X server delivers the event to the client that
    // created the window, which is this connection.
    xcb_send_event(core_->connection, 0, core_->wakeWindow, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&wake));
    xcb_flush(core_->connection);
  }
  // The last holder may be a sink running on the event thread: that thread then ends by itself
  // at the wake message and keeps the core alive until it does.
  if (eventThread_ != std::this_thread::get_id()) {
    MutexLock lock(core_->doneMutex);
    core_->doneCv.Wait(core_->doneMutex, [&]() REQUIRES(core_->doneMutex) { return core_->done; });
  }
}

xcb_connection_t* X11Connection::Raw() const {
  return core_->connection;
}
xcb_window_t X11Connection::Root() const {
  return core_->root;
}
bool X11Connection::Broken() const {
  // True if the event thread has seen the failure, or if XCB reports the connection as failed now.
  return core_->broken || xcb_connection_has_error(core_->connection) != 0;
}
bool X11Connection::HasShm() const {
  return core_->hasShm;
}

bool X11Connection::HasShmFd() const {
  return core_->hasShmFd;
}
bool X11Connection::HasDamage() const {
  return core_->hasDamage;
}
bool X11Connection::HasComposite() const {
  return core_->hasComposite;
}
std::uint8_t X11Connection::DamageNotifyCode() const {
  return core_->damageNotify;
}

bool X11Connection::GrabbableDepth(std::uint8_t depth) const {
  for (std::uint8_t d : core_->grabbableDepths)
    if (d == depth) return true;
  return false;
}

std::vector<X11Monitor> X11Connection::Monitors() const {
  xcb_connection_t* c = core_->connection;
  std::vector<X11Monitor> monitors;
  if (core_->hasRandr15) {
    Reply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, core_->root, 1), nullptr));
    if (reply) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
           xcb_randr_monitor_info_next(&it)) {
        X11Monitor m;
        m.name = it.data->name;
        // Stored as left, top, right, bottom: a 1920x1080 monitor at x 1920 gives {1920, 0, 3840,
        // 1080}.
        m.area = {it.data->x, it.data->y, it.data->x + it.data->width,
                  it.data->y + it.data->height};
        m.primary = it.data->primary != 0;
        monitors.push_back(m);
      }
    }
  }
  if (monitors.empty()) {
    // No RandR 1.5 (or no active monitor listed): the screen is the one monitor.
    Reply<xcb_get_geometry_reply_t> root(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, core_->root), nullptr));
    // If the root geometry cannot be read, the list is returned empty.
    if (!root) return monitors;
    X11Monitor m;
    m.area = {0, 0, root->width, root->height};
    m.primary = true;
    monitors.push_back(m);
  }
  return monitors;
}

bool X11Connection::WindowInfo(xcb_window_t window, X11WindowInfo& out) const {
  if (window == 0) return false;
  xcb_connection_t* c = core_->connection;
  // All three requests are sent before any reply is awaited, which costs one round trip instead of
  // three.
  const auto geometryCookie = xcb_get_geometry(c, window);
  const auto translateCookie = xcb_translate_coordinates(c, window, core_->root, 0, 0);
  const auto attributesCookie = xcb_get_window_attributes(c, window);
  Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometryCookie, nullptr));
  Reply<xcb_translate_coordinates_reply_t> origin(
      xcb_translate_coordinates_reply(c, translateCookie, nullptr));
  Reply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(c, attributesCookie, nullptr));
  // A pixmap id answers the geometry request too; only a window has attributes.
  if (!geometry || !origin || !attributes) return false;
  // Translating (0, 0) to the root gives the origin of the inside; width and height exclude the
  // border. For example, a 640x480 window at (100, 50) gives {100, 50, 740, 530}.
  out.area = {origin->dst_x, origin->dst_y, origin->dst_x + geometry->width,
              origin->dst_y + geometry->height};
  out.borderWidth = geometry->border_width;
  out.depth = geometry->depth;
  out.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
  return true;
}

bool X11Connection::IsTopologyEvent(const xcb_generic_event_t& event) const {
  const std::uint8_t type = event.response_type & 0x7f;
  if (type == XCB_CONFIGURE_NOTIFY) {
    return reinterpret_cast<const xcb_configure_notify_event_t&>(event).window == core_->root;
  }
  if (!core_->hasRandr15) return false;
  // RandR event codes are offsets from the extension's first_event. These events are selected only
  // with RandR 1.5, hence the check above.
  return type == core_->randrFirstEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
         type == core_->randrFirstEvent + XCB_RANDR_NOTIFY;
}

std::wstring X11Connection::AtomName(xcb_atom_t atom) const {
  // Atom 0 is the name Monitors gives to the whole-screen fallback.
  if (atom == 0) return L"screen";
  xcb_connection_t* c = core_->connection;
  Reply<xcb_get_atom_name_reply_t> reply(
      xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
  if (!reply) return L"";
  return Widen(
      std::string_view(xcb_get_atom_name_name(reply.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get()))));
}

bool X11Connection::Redirect(xcb_window_t window) {
  if (!core_->hasComposite) return false;
  MutexLock lock(redirectMutex_);
  // operator[] creates a zero entry for a new window; the failure path below removes it again.
  int& count = redirects_[window];
  if (count == 0) {
    // Automatic: the server still shows the window, and keeps its contents in a pixmap of
    // its own whatever covers it.
    xcb_void_cookie_t cookie = xcb_composite_redirect_window_checked(
        core_->connection, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    // The checked request blocks for one round trip to learn whether the server accepted the
    // redirect. The returned error is malloc'd.
    if (xcb_generic_error_t* error = xcb_request_check(core_->connection, cookie)) {
      std::free(error);
      redirects_.erase(window);
      return false;
    }
  }
  // Later callers only increment the count: two captures leave it at 2, and the window is
  // unredirected after both have called Unredirect.
  ++count;
  return true;
}

void X11Connection::Unredirect(xcb_window_t window) {
  MutexLock lock(redirectMutex_);
  const auto it = redirects_.find(window);
  // A window that is not redirected is ignored, so an extra Unredirect does nothing.
  if (it == redirects_.end()) return;
  if (--it->second == 0) {
    redirects_.erase(it);
    // Fails harmlessly (an ignored error event) when the window is gone already.
    xcb_composite_unredirect_window(core_->connection, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_flush(core_->connection);
  }
}

// A sink added while an event is being dispatched receives events from the next one onward.
void X11Connection::Subscribe(std::weak_ptr<X11EventSink> sink) {
  MutexLock lock(core_->sinksMutex);
  core_->sinks.push_back(std::move(sink));
}

}  // namespace tallowmarch::platform
