#include "app/linux/wayland/wayland_key_injector.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "wayland/virtual-keyboard-unstable-v1-client.h"

namespace hb::app {
namespace {

constexpr ModifierFlags kInjectable[] = {Modifier::kShift, Modifier::kControl, Modifier::kOption, Modifier::kCommand};
// The evdev keys of the modifiers above, and their modifier names in xkb.
constexpr std::uint32_t kModifierKeys[] = {42 /* left shift */, 29 /* left ctrl */, 56 /* left alt */,
                                           125 /* left meta */};
constexpr const char* kModifierNames[] = {XKB_MOD_NAME_SHIFT, XKB_MOD_NAME_CTRL, XKB_MOD_NAME_ALT, XKB_MOD_NAME_LOGO};

struct KeyEntry {
  KeyCode keyCode;
  std::uint32_t evdev;
};
constexpr KeyEntry kKeys[] = {
    {Key::kV, 47},     {Key::kInsert, 110},   {Key::kReturn, 28}, {Key::kTab, 15},
    {Key::kSpace, 57}, {Key::kBackspace, 14}, {Key::kEscape, 1},  {Key::kForwardDelete, 111},
};

// xkb key codes are evdev codes plus 8.
constexpr const char* kKeymapSource = R"(xkb_keymap {
  xkb_keycodes "hushbeacon" {
    minimum = 8;
    maximum = 255;
    <ESC> = 9; <BKSP> = 22; <TAB> = 23; <RTRN> = 36; <LCTL> = 37; <LFSH> = 50; <AB04> = 55;
    <LALT> = 64; <SPCE> = 65; <INS> = 118; <DELE> = 119; <LWIN> = 133;
  };
  xkb_types "hushbeacon" { include "complete" };
  xkb_compatibility "hushbeacon" { include "complete" };
  xkb_symbols "hushbeacon" {
    key <ESC> { [ Escape ] };
    key <BKSP> { [ BackSpace ] };
    key <TAB> { [ Tab, ISO_Left_Tab ] };
    key <RTRN> { [ Return ] };
    key <LCTL> { [ Control_L ] };
    key <LFSH> { [ Shift_L ] };
    key <AB04> { [ v, V ] };
    key <LALT> { [ Alt_L, Meta_L ] };
    key <SPCE> { [ space ] };
    key <INS> { [ Insert ] };
    key <DELE> { [ Delete ] };
    key <LWIN> { [ Super_L ] };
    modifier_map Shift { <LFSH> };
    modifier_map Control { <LCTL> };
    modifier_map Mod1 { <LALT> };
    modifier_map Mod4 { <LWIN> };
  };
};
)";

struct XkbDeleter {
  void operator()(xkb_context* c) const { xkb_context_unref(c); }
  void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};

std::uint32_t nowMs() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// A sealed-size anonymous file holding `text` and its terminating NUL, which
// the compositor maps.
int keymapFile(const std::string& text) {
  const int fd = ::memfd_create("hushbeacon-keymap", MFD_CLOEXEC);
  if (fd < 0) return -1;
  const char* p = text.c_str();
  std::size_t left = text.size() + 1;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return fd;
}

}  // namespace

std::optional<std::uint32_t> WaylandKeyInjector::evdevKey(KeyCode keyCode) {
  for (const KeyEntry& e : kKeys) {
    if (e.keyCode == keyCode) return e.evdev;
  }
  return std::nullopt;
}

std::string WaylandKeyInjector::keymapText() {
  std::unique_ptr<xkb_context, XkbDeleter> ctx(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  if (!ctx) return {};
  std::unique_ptr<xkb_keymap, XkbDeleter> keymap(
      xkb_keymap_new_from_string(ctx.get(), kKeymapSource, XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (!keymap) return {};
  char* text = xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1);
  if (!text) return {};
  std::string out(text);
  std::free(text);
  return out;
}

WaylandKeyInjector::WaylandKeyInjector(WaylandConnection& connection) : connection_(connection) {
  if (!available(connection.globals())) return;
  const std::string text = keymapText();
  if (text.empty()) return;
  {
    std::unique_ptr<xkb_context, XkbDeleter> ctx(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    std::unique_ptr<xkb_keymap, XkbDeleter> keymap(
        xkb_keymap_new_from_string(ctx.get(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap) return;
    for (std::size_t i = 0; i < std::size(kModifierNames); ++i) {
      const xkb_mod_index_t idx = xkb_keymap_mod_get_index(keymap.get(), kModifierNames[i]);
      modMasks_[i] = idx == XKB_MOD_INVALID ? 0 : (1u << idx);
    }
  }
  const int fd = keymapFile(text);
  if (fd < 0) return;
  zwp_virtual_keyboard_v1* created = nullptr;
  Status ok = connection_.run([&] {
    created = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(connection_.virtualKeyboardManager(),
                                                                      connection_.seat());
    zwp_virtual_keyboard_v1_keymap(created, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<std::uint32_t>(text.size() + 1));
  });
  ::close(fd);
  if (ok.ok()) keyboard_ = created;
}

WaylandKeyInjector::~WaylandKeyInjector() {
  if (!keyboard_) return;
  zwp_virtual_keyboard_v1* kb = keyboard_;
  (void)connection_.run([kb] { zwp_virtual_keyboard_v1_destroy(kb); });
}

void WaylandKeyInjector::post(const std::vector<KeyStroke>& strokes) {
  if (!keyboard_ || strokes.empty()) return;
  zwp_virtual_keyboard_v1* kb = keyboard_;
  (void)connection_.run([&] {
    ModifierFlags held = 0;
    constexpr ModifierFlags kAll = Modifier::kShift | Modifier::kControl | Modifier::kOption | Modifier::kCommand;
    auto setModifiers = [&](ModifierFlags wanted) {
      wanted &= kAll;  // the function modifier has no key here
      if (wanted == held) return;
      std::uint32_t mask = 0;
      for (std::size_t i = 0; i < std::size(kInjectable); ++i) {
        const ModifierFlags bit = kInjectable[i];
        const bool want = (wanted & bit) != 0, have = (held & bit) != 0;
        if (want) mask |= modMasks_[i];
        if (want != have) {
          zwp_virtual_keyboard_v1_key(kb, nowMs(), kModifierKeys[i],
                                      want ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        }
      }
      zwp_virtual_keyboard_v1_modifiers(kb, mask, 0, 0, 0);
      held = wanted;
    };
    for (const KeyStroke& s : strokes) {
      const auto key = evdevKey(s.keyCode);
      if (!key) continue;
      setModifiers(s.flags);
      zwp_virtual_keyboard_v1_key(kb, nowMs(), *key,
                                  s.down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
      if (!s.down) setModifiers(0);
    }
    setModifiers(0);
  });
}

}  // namespace hb::app
