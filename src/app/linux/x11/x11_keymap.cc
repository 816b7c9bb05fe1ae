#include "app/linux/x11/x11_keymap.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace hb::app {
namespace {

struct KeysymCode {
  unsigned long keysym;
  KeyCode code;
};

// The keys the hotkey texts name, plus Insert and forward Delete.
// clang-format off
constexpr KeysymCode kKeysymCodes[] = {
    // Letters.
    {XK_a, 0}, {XK_s, 1}, {XK_d, 2}, {XK_f, 3}, {XK_h, 4}, {XK_g, 5}, {XK_z, 6}, {XK_x, 7}, {XK_c, 8},
    {XK_v, 9}, {XK_b, 11}, {XK_q, 12}, {XK_w, 13}, {XK_e, 14}, {XK_r, 15}, {XK_y, 16}, {XK_t, 17},
    {XK_o, 31}, {XK_u, 32}, {XK_i, 34}, {XK_p, 35}, {XK_l, 37}, {XK_j, 38}, {XK_k, 40}, {XK_n, 45},
    {XK_m, 46},
    // Digits.
    {XK_1, 18}, {XK_2, 19}, {XK_3, 20}, {XK_4, 21}, {XK_6, 22}, {XK_5, 23}, {XK_9, 25}, {XK_7, 26},
    {XK_8, 28}, {XK_0, 29},
    // Punctuation.
    {XK_equal, 24}, {XK_minus, 27}, {XK_bracketright, 30}, {XK_bracketleft, 33}, {XK_apostrophe, 39},
    {XK_semicolon, 41}, {XK_backslash, 42}, {XK_comma, 43}, {XK_slash, 44}, {XK_period, 47}, {XK_grave, 50},
    // Named keys (the main Return key only; keypad Enter has no name).
    {XK_Return, Key::kReturn}, {XK_Tab, Key::kTab}, {XK_space, Key::kSpace}, {XK_BackSpace, Key::kBackspace},
    {XK_Escape, Key::kEscape},
    // Function keys.
    {XK_F1, 122}, {XK_F2, 120}, {XK_F3, 99}, {XK_F4, 118}, {XK_F5, 96}, {XK_F6, 97}, {XK_F7, 98},
    {XK_F8, 100}, {XK_F9, 101}, {XK_F10, 109}, {XK_F11, 103}, {XK_F12, 111}, {XK_F13, 105}, {XK_F14, 107},
    {XK_F15, 113}, {XK_F16, 106}, {XK_F17, 64}, {XK_F18, 79}, {XK_F19, 80}, {XK_F20, 90},
    // Navigation.
    {XK_Home, 115}, {XK_Prior, 116}, {XK_End, 119}, {XK_Next, 121}, {XK_Left, 123}, {XK_Right, 124},
    {XK_Down, 125}, {XK_Up, 126},
    // Editing keys the paste path presses.
    {XK_Insert, Key::kInsert}, {XK_Delete, Key::kForwardDelete},
};
// clang-format on

struct KeysymModifier {
  unsigned long keysym;
  X11ModifierKey key;
  int rank;  // which key to press for the bit: lower first
};

constexpr KeysymModifier kKeysymModifiers[] = {
    {XK_Shift_L, {Modifier::kShift, 56}, 0},     {XK_Shift_R, {Modifier::kShift, 60}, 1},
    {XK_Control_L, {Modifier::kControl, 59}, 0}, {XK_Control_R, {Modifier::kControl, 62}, 1},
    {XK_Alt_L, {Modifier::kOption, 58}, 0},      {XK_Alt_R, {Modifier::kOption, 61}, 1},
    {XK_Meta_L, {Modifier::kOption, 58}, 2},     {XK_Meta_R, {Modifier::kOption, 61}, 3},
    {XK_Super_L, {Modifier::kCommand, 55}, 0},   {XK_Super_R, {Modifier::kCommand, 54}, 1},
    {XK_Hyper_L, {Modifier::kCommand, 55}, 2},   {XK_Hyper_R, {Modifier::kCommand, 54}, 3},
};

struct NameCode {
  std::string_view name;
  KeyCode code;
};

constexpr NameCode kFunctionKeyNames[] = {
    {"FK13", 105}, {"FK14", 107}, {"FK15", 113}, {"FK16", 106}, {"FK17", 64}, {"FK18", 79}, {"FK19", 80}, {"FK20", 90},
};

const KeysymModifier* findModifier(unsigned long keysym) {
  for (const auto& m : kKeysymModifiers) {
    if (m.keysym == keysym) return &m;
  }
  return nullptr;
}

}  // namespace

std::optional<KeyCode> keyCodeForKeysym(unsigned long keysym) {
  for (const auto& k : kKeysymCodes) {
    if (k.keysym == keysym) return k.code;
  }
  return std::nullopt;
}

std::optional<X11ModifierKey> modifierForKeysym(unsigned long keysym) {
  if (const KeysymModifier* m = findModifier(keysym)) return m->key;
  return std::nullopt;
}

std::optional<KeyCode> keyCodeForKeyName(std::string_view xkbKeyName) {
  for (const auto& k : kFunctionKeyNames) {
    if (k.name == xkbKeyName) return k.code;
  }
  return std::nullopt;
}

X11Keymap X11Keymap::fromEntries(std::span<const Entry> entries) {
  X11Keymap map;
  for (const Entry& e : entries) {
    if (e.xKeycode < 8 || e.xKeycode >= kKeycodes) continue;
    Slot& slot = map.slots_[e.xKeycode];
    slot = Slot{};
    if (const KeysymModifier* m = findModifier(e.keysym)) {
      slot.modifier = m->key;
      slot.modifierRank = m->rank;
    } else if (auto code = keyCodeForKeysym(e.keysym)) {
      slot.code = code;
    } else if (auto named = keyCodeForKeyName(e.name)) {
      slot.code = named;
      slot.codeByName = true;
    }
  }
  return map;
}

Result<X11Keymap> X11Keymap::read(_XDisplay* display) {
  if (display == nullptr) return Error("no X display");
  int opcode = 0, eventBase = 0, errorBase = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(display, &opcode, &eventBase, &errorBase, &major, &minor)) {
    return Error("X server has no XKB extension");
  }
  // A fresh copy from the server rather than Xlib's cache, which lags behind
  // mapping changes until someone refreshes it.
  std::unique_ptr<XkbDescRec, void (*)(XkbDescPtr)> xkb(XkbGetMap(display, XkbKeySymsMask, XkbUseCoreKbd),
                                                        [](XkbDescPtr d) { XkbFreeKeyboard(d, 0, True); });
  if (!xkb || !xkb->map) return Error("cannot read the X keyboard mapping");
  // Key names are optional: without them only the F13..F20 fallback is lost.
  const bool haveNames = XkbGetNames(display, XkbKeyNamesMask, xkb.get()) == Success && xkb->names && xkb->names->keys;

  std::vector<Entry> entries;
  const unsigned lo = std::max<unsigned>(xkb->min_key_code, 8);
  const unsigned hi = std::min<unsigned>(xkb->max_key_code, kKeycodes - 1);
  for (unsigned kc = lo; kc <= hi; ++kc) {
    Entry e;
    e.xKeycode = kc;
    if (XkbKeyNumGroups(xkb.get(), kc) > 0 && XkbKeyNumSyms(xkb.get(), kc) > 0) {
      e.keysym = XkbKeySymEntry(xkb.get(), kc, 0, 0);
    }
    if (haveNames) {
      const char* name = xkb->names->keys[kc].name;
      e.name.assign(name, strnlen(name, XkbKeyNameLength));
    }
    entries.push_back(std::move(e));
  }
  return fromEntries(entries);
}

std::optional<KeyCode> X11Keymap::keyCode(unsigned xKeycode) const {
  if (xKeycode >= kKeycodes) return std::nullopt;
  return slots_[xKeycode].code;
}

std::optional<X11ModifierKey> X11Keymap::modifier(unsigned xKeycode) const {
  if (xKeycode >= kKeycodes) return std::nullopt;
  return slots_[xKeycode].modifier;
}

std::optional<unsigned> X11Keymap::xKeycode(KeyCode code) const {
  std::optional<unsigned> byName;
  for (unsigned kc = 0; kc < kKeycodes; ++kc) {
    const Slot& s = slots_[kc];
    if (s.code != code) continue;
    if (!s.codeByName) return kc;
    if (!byName) byName = kc;
  }
  return byName;
}

std::optional<unsigned> X11Keymap::xKeycodeForModifier(ModifierFlags flag) const {
  std::optional<unsigned> best;
  int bestRank = 0;
  for (unsigned kc = 0; kc < kKeycodes; ++kc) {
    const Slot& s = slots_[kc];
    if (!s.modifier || s.modifier->flag != flag) continue;
    if (!best || s.modifierRank < bestRank) {
      best = kc;
      bestRank = s.modifierRank;
    }
  }
  return best;
}

}  // namespace hb::app
