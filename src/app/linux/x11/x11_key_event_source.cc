#include "app/linux/x11/x11_key_event_source.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "app/linux/x11/x11_display.h"

namespace hb::app {
namespace {

std::string displayLabel(const std::string& name) {
  if (!name.empty()) return name;
  const char* env = XDisplayName(nullptr);
  return env && *env ? env : "(default)";
}

// Opens a display and checks for XInput 2; returns the extension's opcode.
Result<int> queryXInput2(Display* dpy) {
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error)) {
    return Error("X server has no XInput extension");
  }
  // 2.2 asked; the server answers with what it has. Raw events to the root
  // window regardless of grabs need 2.1.
  int major = 2, minor = 2;
  if (XIQueryVersion(dpy, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) {
    return Error("X server has no XInput 2.1 or later");
  }
  return opcode;
}

}  // namespace

struct X11KeyEventSource::State {
  struct Monitor {
    MonitorScope scope;
    KeyEventKind kind;
    std::shared_ptr<Handler> handler;
  };

  std::function<bool()> ownAppFocused;
  X11Keymap keymap;
  std::set<unsigned> down;       // X keycodes down as the raw events tell
  std::set<unsigned> localDown;  // ... as deliverLocal() was told, until a raw release
  std::map<MonitorId, Monitor> monitors;
  MonitorId next = 1;

  ModifierFlags flagsOf(const std::set<unsigned>& keys) const {
    ModifierFlags flags = 0;
    for (unsigned kc : keys) {
      if (auto m = keymap.modifier(kc)) flags |= m->flag;
    }
    return flags;
  }

  // The event one key change makes, given the keys down after it. A modifier
  // pressed again while down changes no flags and makes no event.
  std::optional<KeyEvent> eventFor(unsigned xKeycode, bool press, bool repeat,
                                   const std::set<unsigned>& downAfter) const {
    if (auto m = keymap.modifier(xKeycode)) {
      if (press && repeat) return std::nullopt;
      return KeyEvent{KeyEventKind::flagsChanged, m->keyCode, flagsOf(downAfter), false};
    }
    auto code = keymap.keyCode(xKeycode);
    if (!code) return std::nullopt;
    return KeyEvent{press ? KeyEventKind::keyDown : KeyEventKind::keyUp, *code, flagsOf(downAfter), press && repeat};
  }

  bool dispatch(MonitorScope scope, const KeyEvent& e) {
    // Handlers may add and remove monitors: walk a snapshot of the ids, and
    // look each one up again so a monitor removed meanwhile is skipped.
    std::vector<MonitorId> ids;
    for (const auto& [id, m] : monitors) {
      if (m.scope == scope && m.kind == e.kind) ids.push_back(id);
    }
    // Local monitors run newest first: a field recording a key sees it before
    // the hotkeys and keeps it from them.
    if (scope == MonitorScope::local) std::reverse(ids.begin(), ids.end());
    for (MonitorId id : ids) {
      auto it = monitors.find(id);
      if (it == monitors.end()) continue;
      std::shared_ptr<Handler> h = it->second.handler;  // survives its own removal
      if ((*h)(e) && scope == MonitorScope::local) return true;
    }
    return false;
  }

  void onRaw(unsigned xKeycode, bool press) {
    const bool wasDown = down.count(xKeycode) > 0;
    // A release of a key that is not down (pressed before we looked, or a
    // synthetic release sent twice) changes nothing and reports nothing.
    if (!press && !wasDown) return;
    if (press) {
      down.insert(xKeycode);
    } else {
      down.erase(xKeycode);
      localDown.erase(xKeycode);  // a local release missed (focus moved) must not stick
    }
    auto e = eventFor(xKeycode, press, wasDown, down);
    if (!e) return;
    // Keys going to our own windows reach the local monitors through the
    // toolkit; here they only keep the tracked state current.
    if (ownAppFocused && ownAppFocused()) return;
    dispatch(MonitorScope::global, *e);
  }
};

struct X11KeyEventSource::Reader {
  Display* dpy = nullptr;
  int xiOpcode = 0;
  int xkbEventBase = -1;
  int wake[2] = {-1, -1};
  MainLoop* loop = nullptr;
  std::weak_ptr<State> state;
  std::thread thread;

  ~Reader() {
    if (thread.joinable()) {
      const char byte = 1;
      while (::write(wake[1], &byte, 1) < 0 && errno == EINTR) {
      }
      thread.join();
    }
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
    if (dpy) closeX11Display(dpy);
  }

  void post(unsigned xKeycode, bool press) {
    loop->post([weak = state, xKeycode, press] {
      if (auto s = weak.lock()) s->onRaw(xKeycode, press);
    });
  }

  void remap() {
    auto keymap = X11Keymap::read(dpy);
    if (!keymap.ok()) return;  // keep the old mapping rather than none
    loop->post([weak = state, keymap = std::move(keymap.value())] {
      if (auto s = weak.lock()) s->keymap = keymap;
    });
  }

  void run() {
    // A mapping change arrives as a burst of notices; one fresh read after the
    // last notice covers them all, as long as it comes before the next key
    // event is posted.
    bool stale = false;
    for (;;) {
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == GenericEvent && ev.xcookie.extension == xiOpcode) {
          if (!XGetEventData(dpy, &ev.xcookie)) continue;
          const int type = ev.xcookie.evtype;
          const bool isKey = type == XI_RawKeyPress || type == XI_RawKeyRelease;
          const unsigned keycode = isKey ? static_cast<const XIRawEvent*>(ev.xcookie.data)->detail : 0;
          // Freed before the mapping is read: that read is a round trip.
          XFreeEventData(dpy, &ev.xcookie);
          if (!isKey) continue;
          if (stale) {
            stale = false;
            remap();
          }
          post(keycode, type == XI_RawKeyPress);
        } else if (xkbEventBase >= 0 && ev.type == xkbEventBase) {
          const int xkbType = reinterpret_cast<const XkbAnyEvent*>(&ev)->xkb_type;
          if (xkbType == XkbMapNotify || xkbType == XkbNewKeyboardNotify) stale = true;
        } else if (ev.type == MappingNotify) {
          XRefreshKeyboardMapping(&ev.xmapping);
          if (ev.xmapping.request != MappingPointer) stale = true;
        }
      }
      if (stale) {
        stale = false;
        remap();
      }
      // The read above is a round trip; events that came in meanwhile sit in
      // Xlib's queue, not on the socket, and poll() would not see them.
      if (XQLength(dpy) > 0) continue;
      pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;  // the server went away
    }
  }
};

bool X11KeyEventSource::available(const std::string& displayName) {
  Display* dpy = openX11Display(displayName.empty() ? nullptr : displayName.c_str());
  if (!dpy) return false;
  const bool ok = queryXInput2(dpy).ok();
  closeX11Display(dpy);
  return ok;
}

Result<std::unique_ptr<X11KeyEventSource>> X11KeyEventSource::open(MainLoop& loop, std::function<bool()> ownAppFocused,
                                                                   const std::string& displayName) {
  auto reader = std::make_unique<Reader>();
  reader->loop = &loop;
  reader->dpy = openX11Display(displayName.empty() ? nullptr : displayName.c_str());
  if (!reader->dpy) return Error("cannot open X display " + displayLabel(displayName));
  auto opcode = queryXInput2(reader->dpy);
  if (!opcode.ok()) return Error::wrap("X key events", opcode.error());
  reader->xiOpcode = *opcode;

  int xkbOpcode = 0, xkbError = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (XkbQueryExtension(reader->dpy, &xkbOpcode, &reader->xkbEventBase, &xkbError, &major, &minor)) {
    const unsigned mask = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
    XkbSelectEvents(reader->dpy, XkbUseCoreKbd, mask, mask);
  } else {
    reader->xkbEventBase = -1;
  }
  auto keymap = X11Keymap::read(reader->dpy);
  if (!keymap.ok()) return Error::wrap("X key events", keymap.error());

  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(reader->dpy, DefaultRootWindow(reader->dpy), &mask, 1);
  // Selected before open() returns: keys pressed from now on are seen.
  XSync(reader->dpy, False);

  if (::pipe2(reader->wake, O_CLOEXEC) != 0) return Error("X key events: cannot create a pipe");

  auto state = std::make_shared<State>();
  state->ownAppFocused = std::move(ownAppFocused);
  state->keymap = std::move(keymap.value());
  reader->state = state;
  Reader* r = reader.get();
  reader->thread = std::thread([r] { r->run(); });
  return std::unique_ptr<X11KeyEventSource>(new X11KeyEventSource(std::move(state), std::move(reader)));
}

X11KeyEventSource::X11KeyEventSource(std::shared_ptr<State> state, std::unique_ptr<Reader> reader)
    : state_(std::move(state)), reader_(std::move(reader)) {}

X11KeyEventSource::~X11KeyEventSource() = default;

std::optional<MonitorId> X11KeyEventSource::addMonitor(MonitorScope scope, KeyEventKind kind, Handler handler) {
  const MonitorId id = state_->next++;
  state_->monitors[id] = State::Monitor{scope, kind, std::make_shared<Handler>(std::move(handler))};
  return id;
}

void X11KeyEventSource::removeMonitor(MonitorId id) { state_->monitors.erase(id); }

bool X11KeyEventSource::deliverLocal(unsigned xKeycode, bool press, bool autoRepeat) {
  // The toolkit's events and the raw ones reach the main loop in either
  // order: the flags count a key down when either stream says so, with this
  // key's own change applied.
  State& s = *state_;
  // A key held in our own window repeats as a release and a press, both
  // marked as repeats: the key never went up, so the release is no event
  // (it would end a held dictation hotkey at the first repeat).
  if (!press && autoRepeat) return false;
  if (press) {
    s.localDown.insert(xKeycode);
  } else {
    s.localDown.erase(xKeycode);
  }
  std::set<unsigned> after = s.down;
  after.insert(s.localDown.begin(), s.localDown.end());
  if (!press) after.erase(xKeycode);
  auto e = s.eventFor(xKeycode, press, autoRepeat, after);
  if (!e) return false;
  return s.dispatch(MonitorScope::local, *e);
}

ModifierFlags X11KeyEventSource::currentFlags() const { return state_->flagsOf(state_->down); }

}  // namespace hb::app
