#include "app/linux/portal/evdev_keys.h"

#include <linux/input-event-codes.h>

#include <map>

namespace hb::app {

std::optional<int> evdevKey(KeyCode code) {
  // clang-format off
  static const std::map<KeyCode, int> table{
      {0, KEY_A}, {1, KEY_S}, {2, KEY_D}, {3, KEY_F}, {4, KEY_H}, {5, KEY_G}, {6, KEY_Z}, {7, KEY_X},
      {8, KEY_C}, {9, KEY_V}, {11, KEY_B}, {12, KEY_Q}, {13, KEY_W}, {14, KEY_E}, {15, KEY_R}, {16, KEY_Y},
      {17, KEY_T}, {31, KEY_O}, {32, KEY_U}, {34, KEY_I}, {35, KEY_P}, {37, KEY_L}, {38, KEY_J}, {40, KEY_K},
      {45, KEY_N}, {46, KEY_M},
      {18, KEY_1}, {19, KEY_2}, {20, KEY_3}, {21, KEY_4}, {22, KEY_6}, {23, KEY_5}, {25, KEY_9}, {26, KEY_7},
      {28, KEY_8}, {29, KEY_0},
      {24, KEY_EQUAL}, {27, KEY_MINUS}, {30, KEY_RIGHTBRACE}, {33, KEY_LEFTBRACE}, {39, KEY_APOSTROPHE},
      {41, KEY_SEMICOLON}, {42, KEY_BACKSLASH}, {43, KEY_COMMA}, {44, KEY_SLASH}, {47, KEY_DOT}, {50, KEY_GRAVE},
      {36, KEY_ENTER}, {48, KEY_TAB}, {49, KEY_SPACE}, {51, KEY_BACKSPACE}, {53, KEY_ESC},
      {122, KEY_F1}, {120, KEY_F2}, {99, KEY_F3}, {118, KEY_F4}, {96, KEY_F5}, {97, KEY_F6}, {98, KEY_F7},
      {100, KEY_F8}, {101, KEY_F9}, {109, KEY_F10}, {103, KEY_F11}, {111, KEY_F12}, {105, KEY_F13},
      {107, KEY_F14}, {113, KEY_F15}, {106, KEY_F16}, {64, KEY_F17}, {79, KEY_F18}, {80, KEY_F19}, {90, KEY_F20},
      {114, KEY_INSERT}, {117, KEY_DELETE}, {115, KEY_HOME}, {116, KEY_PAGEUP}, {119, KEY_END},
      {121, KEY_PAGEDOWN}, {123, KEY_LEFT}, {124, KEY_RIGHT}, {125, KEY_DOWN}, {126, KEY_UP},
  };
  // clang-format on
  auto it = table.find(code);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

std::vector<int> evdevModifiers(ModifierFlags flags) {
  std::vector<int> out;
  if (flags & Modifier::kControl) out.push_back(KEY_LEFTCTRL);
  if (flags & Modifier::kOption) out.push_back(KEY_LEFTALT);
  if (flags & Modifier::kShift) out.push_back(KEY_LEFTSHIFT);
  if (flags & Modifier::kCommand) out.push_back(KEY_LEFTMETA);
  return out;
}

}  // namespace hb::app
