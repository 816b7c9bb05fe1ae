#include "app/linux/x11/x11_key_injector.h"

// Before Xlib, which defines Status as a macro.
#include "app/linux/x11/x11_display.h"
#include "app/linux/x11/x11_keymap.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <set>

namespace hb::app {
namespace {

constexpr ModifierFlags kInjectable[] = {Modifier::kShift, Modifier::kControl, Modifier::kOption, Modifier::kCommand};

bool hasXTest(Display* dpy) {
  int event = 0, error = 0, major = 0, minor = 0;
  return XTestQueryExtension(dpy, &event, &error, &major, &minor) == True;
}

Display* openDisplay(const std::string& name) { return openX11Display(name.empty() ? nullptr : name.c_str()); }

bool isDown(const char keys[32], unsigned kc) { return kc < 256 && (keys[kc / 8] >> (kc % 8)) & 1; }

// Every key that is down and acts as a modifier: the keys in the server's
// modifier map (Shift, Lock, Control, Mod1..Mod5) and those our keymap counts
// as modifiers. Releasing AltGr or Super matters as much as Control.
std::set<unsigned> modifierKeysDown(Display* dpy, const X11Keymap& keymap) {
  char keys[32] = {};
  XQueryKeymap(dpy, keys);
  std::set<unsigned> out;
  if (XModifierKeymap* modmap = XGetModifierMapping(dpy)) {
    for (int i = 0; i < 8 * modmap->max_keypermod; ++i) {
      const unsigned kc = modmap->modifiermap[i];
      if (kc != 0 && isDown(keys, kc)) out.insert(kc);
    }
    XFreeModifiermap(modmap);
  }
  for (unsigned kc = 8; kc < 256; ++kc) {
    if (isDown(keys, kc) && keymap.modifier(kc)) out.insert(kc);
  }
  return out;
}

}  // namespace

X11KeyInjector::X11KeyInjector(const std::string& displayName) {
  Display* dpy = openDisplay(displayName);
  if (dpy && !hasXTest(dpy)) {
    closeX11Display(dpy);
    dpy = nullptr;
  }
  dpy_ = dpy;
}

X11KeyInjector::~X11KeyInjector() {
  if (dpy_) closeX11Display(dpy_);
}

bool X11KeyInjector::available(const std::string& displayName) {
  Display* dpy = openDisplay(displayName);
  if (!dpy) return false;
  const bool ok = hasXTest(dpy);
  closeX11Display(dpy);
  return ok;
}

void X11KeyInjector::post(const std::vector<KeyStroke>& strokes) {
  if (!dpy_ || strokes.empty()) return;
  auto keymap = X11Keymap::read(dpy_);
  if (!keymap.ok()) return;

  for (unsigned kc : modifierKeysDown(dpy_, *keymap)) XTestFakeKeyEvent(dpy_, kc, False, CurrentTime);

  // The modifiers we hold down on behalf of the strokes, by bit.
  ModifierFlags held = 0;
  auto setModifiers = [&](ModifierFlags wanted) {
    for (ModifierFlags bit : kInjectable) {
      const bool want = (wanted & bit) != 0, have = (held & bit) != 0;
      if (want == have) continue;
      auto kc = keymap->xKeycodeForModifier(bit);
      if (!kc) continue;
      XTestFakeKeyEvent(dpy_, *kc, want ? True : False, CurrentTime);
      held = want ? (held | bit) : (held & ~bit);
    }
  };

  for (const KeyStroke& s : strokes) {
    auto kc = keymap->xKeycode(s.keyCode);
    if (!kc) continue;
    if (s.down) {
      setModifiers(s.flags);
      XTestFakeKeyEvent(dpy_, *kc, True, CurrentTime);
    } else {
      // The release carries the stroke's modifiers too, then they go up.
      setModifiers(s.flags);
      XTestFakeKeyEvent(dpy_, *kc, False, CurrentTime);
      setModifiers(0);
    }
  }
  setModifiers(0);  // nothing stays pressed after the last stroke
  XSync(dpy_, False);
}

}  // namespace hb::app
