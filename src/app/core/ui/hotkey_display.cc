/*
 * Converts between key events, hotkey texts and what the UI shows for them, and runs the recording
 * of a new shortcut. The display functions parse a text with HotkeyParse and walk kModifiers, so
 * modifiers always come out in one order, then add the key's label from tables built on first use.
 * ChipRow::layout tries full chips, then compact chips, then plain text, until one fits the width.
 * A field's click() asks the coordinator to begin(), which preempts any other recording field and
 * installs key monitors; the field's handle() then writes the captured text through its binding
 * and ends the recording through finish().
 */
#include "app/core/ui/hotkey_display.h"

#include <cctype>
#include <random>

#include "app/core/hotkeys/hotkey.h"
#include "base/strings.h"

namespace hb::app {
namespace {

// symbol is used in chips and display strings, label only in full chips, and token in hotkey
// texts; fn has an empty label, so its full chip is its symbol alone.
struct ModifierInfo {
  ModifierFlags flag;
  const char* symbol;
  const char* label;
  const char* token;
};

// The order in which modifiers are written, shown and captured.
constexpr ModifierInfo kModifiers[] = {
    {Modifier::kControl, "\u2303", "Ctrl", "ctrl"}, {Modifier::kOption, "\u2325", "Alt", "alt"},
    {Modifier::kShift, "\u21E7", "Shift", "shift"}, {Modifier::kCommand, "\u2318", "Super", "cmd"},
    {Modifier::kFunction, "fn", "", "fn"},
};

// A version-4 UUID for chip ids, from two 64-bit draws of a per-thread generator seeded once from
// random_device, printed as upper-case hex in 8-4-4-4-12 groups.
std::string newUUID() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uint64_t hi = gen();
  std::uint64_t lo = gen();
  // Sets the top nibble of the third group to 4.
  hi = (hi & ~0xF000ull) | 0x4000ull;                  // version 4
  // Sets the top two bits of the fourth group to binary 10.
  lo = (lo & ~(0xC000ull << 48)) | (0x8000ull << 48);  // RFC 4122 variant
  return strformat("%08llX-%04llX-%04llX-%04llX-%012llX", static_cast<unsigned long long>(hi >> 32),
                   static_cast<unsigned long long>((hi >> 16) & 0xFFFF), static_cast<unsigned long long>(hi & 0xFFFF),
                   static_cast<unsigned long long>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
}

// The parts display() and displayJoined() run together: modifier symbols,
// the fn part, the key label. Absent when the text does not parse.
std::optional<std::vector<std::string>> displayParts(std::string_view spec, const char* fnPart) {
  // fn takes the caller's fnPart instead of its symbol, so display() can write "fn F5" while
  // displayJoined() writes "fn+F5".
  auto parsed = HotkeyParse::parse(spec);
  if (!parsed.ok()) return std::nullopt;
  std::vector<std::string> parts;
  for (const ModifierInfo& m : kModifiers) {
    if (!(parsed.value().modifiers & m.flag)) continue;
    parts.emplace_back(m.flag == Modifier::kFunction ? fnPart : m.symbol);
  }
  // A text with modifiers but no key code gives only the modifier parts.
  if (parsed.value().keyCode) parts.push_back(HotkeyDisplay::renderKeyLabel(*parsed.value().keyCode));
  return parts;
}

}  // namespace

std::string HotkeyDisplay::Chip::fullText() const {
  if (symbol && !label.empty()) return *symbol + " " + label;
  if (symbol) return *symbol;
  return label;
}

std::string HotkeyDisplay::Chip::compactText() const { return symbol ? *symbol : label; }

const std::map<KeyCode, std::string>& HotkeyDisplay::codeToken() {
  // Built on the first call and kept for the life of the program.
  static const std::map<KeyCode, std::string> table = [] {
    // Where several names share a code, the token is fixed.
    std::map<KeyCode, std::string> t{{36, "return"}, {48, "tab"}, {49, "space"}, {51, "delete"}, {53, "escape"}};
    // emplace never overwrites, so the fixed entries above win over any other name HotkeyParse
    // gives the same code.
    for (const auto& [name, code] : HotkeyParse::keyCodes()) t.emplace(code, name);
    return t;
  }();
  return table;
}

const std::map<KeyCode, std::string>& HotkeyDisplay::codeDisplay() {
  static const std::map<KeyCode, std::string> table = [] {
    std::map<KeyCode, std::string> t{
        {49, "Space"},   {36, "\u23CE"},  {48, "\u21E5"},  {53, "\u238B"},  {51, "\u232B"},
        {123, "\u2190"}, {124, "\u2192"}, {125, "\u2193"}, {126, "\u2191"}, {115, "Home"},
        {116, "Pg Up"},  {119, "End"},    {121, "Pg Dn"},
    };
    // F1 to F20 are found through their token names, so their codes come from HotkeyParse.
    for (int f = 1; f <= 20; ++f) {
      t.emplace(HotkeyParse::keyCodes().at("f" + std::to_string(f)), "F" + std::to_string(f));
    }
    return t;
  }();
  return table;
}

const std::set<KeyCode>& HotkeyDisplay::fnIntrinsicCodes() {
  static const std::set<KeyCode> table = [] {
    // The codes codeDisplay() shows as arrows, Home, Pg Up, End and Pg Dn, plus F1 to F20.
    std::set<KeyCode> t{123, 124, 125, 126, 115, 116, 119, 121};
    for (int f = 1; f <= 20; ++f) t.insert(HotkeyParse::keyCodes().at("f" + std::to_string(f)));
    return t;
  }();
  return table;
}

std::string HotkeyDisplay::renderKeyLabel(KeyCode code) {
  // Example: code 36 gives the return symbol from codeDisplay(); a code found only in codeToken()
  // with token "a" gives "A"; a code in neither table gives "key " and the number.
  if (auto d = codeDisplay().find(code); d != codeDisplay().end()) return d->second;
  if (auto t = codeToken().find(code); t != codeToken().end()) {
    // One-character tokens upper-cased ("A"), longer ones capitalised
    // ("Return"): for these ASCII tokens both are the first letter's case.
    std::string s = t->second;
    if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    return s;
  }
  return "key " + std::to_string(code);
}

std::variant<std::string, HotkeyDisplay::CaptureError> HotkeyDisplay::spec(const KeyEvent& event) {
  std::vector<std::string> tokens;
  for (const ModifierInfo& m : kModifiers) {
    if (!(event.flags & m.flag)) continue;
    // Keys whose codes set fn by themselves leave out the fn token, so pressing F5 records the
    // plain key, not fn with it.
    if (m.flag == Modifier::kFunction && fnIntrinsicCodes().count(event.keyCode)) continue;
    tokens.emplace_back(m.token);
  }
  auto t = codeToken().find(event.keyCode);
  // Nothing is recorded for such a key; the field keeps recording.
  if (t == codeToken().end()) return CaptureError{CaptureError::Kind::unknownKeyCode, event.keyCode};
  tokens.push_back(t->second);
  return join(tokens, "+");
}

std::vector<HotkeyDisplay::Chip> HotkeyDisplay::chips(std::string_view spec) {
  auto parsed = HotkeyParse::parse(spec);
  if (!parsed.ok()) return {};
  std::vector<Chip> out;
  for (const ModifierInfo& m : kModifiers) {
    // Each chip gets a fresh UUID, so two calls on the same text never return equal vectors, as
    // Chip equality includes the id.
    if (parsed.value().modifiers & m.flag) out.push_back(Chip{newUUID(), std::string(m.symbol), m.label});
  }
  if (parsed.value().keyCode) out.push_back(Chip{newUUID(), std::nullopt, renderKeyLabel(*parsed.value().keyCode)});
  return out;
}

std::string HotkeyDisplay::display(std::string_view spec) {
  auto parts = displayParts(spec, "fn ");
  if (!parts) return spec.empty() ? "(none)" : std::string(spec);
  std::string out = join(*parts, "");
  // A text that parses to no modifiers and no key also shows as "(none)".
  return out.empty() ? "(none)" : out;
}

std::string HotkeyDisplay::displayJoined(std::string_view spec) {
  auto parts = displayParts(spec, "fn");
  if (!parts) return spec.empty() ? "(none)" : std::string(spec);
  return parts->empty() ? "(none)" : join(*parts, "+");
}

std::string HotkeyDisplay::spoken(std::string_view spec) {
  auto parsed = HotkeyParse::parse(spec);
  if (!parsed.ok()) return std::string(spec);
  // The names on the keys of the keyboards this runs with, not the symbols.
  static constexpr std::pair<ModifierFlags, const char*> kWords[] = {{Modifier::kControl, "Ctrl"},
                                                                     {Modifier::kOption, "Alt"},
                                                                     {Modifier::kShift, "Shift"},
                                                                     {Modifier::kCommand, "Super"},
                                                                     {Modifier::kFunction, "Fn"}};
  std::vector<std::string> words;
  for (const auto& [flag, word] : kWords) {
    if (parsed.value().modifiers & flag) words.emplace_back(word);
  }
  if (auto key = parsed.value().keyCode) {
    auto token = codeToken().find(*key);
    // Unlike renderKeyLabel(), the display table is skipped: the word is the token capitalised, so
    // code 36 is spoken as "Return", not as its symbol.
    std::string word = token == codeToken().end() ? "key " + std::to_string(*key) : token->second;
    if (!word.empty()) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    words.push_back(std::move(word));
  }
  return join(words, "+");
}

ChipRow::Layout ChipRow::layout(std::string_view spec, double availableWidth,
                                const std::function<double(std::string_view)>& measure) {
  const auto chips = HotkeyDisplay::chips(spec);
  // Example: two full chips measuring 30 and 40 need 30+16 + 40+16 + 4 = 106; with 100 available
  // the compact texts are measured next, and if they do not fit either, the text form is used.
  for (Form form : {Form::full, Form::compact}) {
    Layout l{form, {}, {}};
    double width = 0;
    for (const auto& chip : chips) {
      l.chipTexts.push_back(form == Form::full ? chip.fullText() : chip.compactText());
      width += measure(l.chipTexts.back()) + 2 * kPadding;
    }
    if (!chips.empty()) width += kSpacing * static_cast<double>(chips.size() - 1);
    // With no chips, from a text that does not parse or is empty, both forms are skipped and the
    // text form is returned.
    if (!chips.empty() && width <= availableWidth) return l;
  }
  return Layout{Form::text, {}, HotkeyDisplay::display(spec)};
}

// ---- capture ----

HotkeyCaptureCoordinator::HotkeyCaptureCoordinator(KeyEventSource& events) : events_(events) {}

HotkeyCaptureCoordinator::~HotkeyCaptureCoordinator() { removeMonitors(); }

void HotkeyCaptureCoordinator::removeMonitors() {
  for (MonitorId id : monitors_) events_.removeMonitor(id);
  monitors_.clear();
}

void HotkeyCaptureCoordinator::begin(Handler handler, std::function<void()> onPreempted) {
  // The previous recorder's callback is taken out and cleared before it runs, so it is called at
  // most once even if it calls back into the coordinator.
  if (auto preempt = std::move(preemptHandler_)) {
    preemptHandler_ = nullptr;
    preempt();
  }
  removeMonitors();
  preemptHandler_ = std::move(onPreempted);
  auto keys =
      events_.addMonitor(MonitorScope::local, KeyEventKind::keyDown, [handler = std::move(handler)](const KeyEvent& e) {
        handler(e);
        return true;  // no other control sees it
      });
  if (!keys) return;  // refused: nothing records, nothing is swallowed
  monitors_.push_back(*keys);
  // The modifier monitor is optional: if it is refused, recording still works on key-downs alone.
  if (auto mods = events_.addMonitor(MonitorScope::local, KeyEventKind::flagsChanged, [](const KeyEvent&) {
        return true;  // held back from modifier-only hotkeys while recording
      })) {
    monitors_.push_back(*mods);
  }
}

void HotkeyCaptureCoordinator::end() {
  removeMonitors();
  preemptHandler_ = nullptr;
}

HotkeyCaptureField::HotkeyCaptureField(HotkeyCaptureCoordinator& coordinator, Binding spec, bool allowEmpty,
                                       std::string placeholder)
    : coordinator_(coordinator),
      spec_(std::move(spec)),
      allowEmpty_(allowEmpty),
      placeholder_(std::move(placeholder)) {}

HotkeyCaptureField::~HotkeyCaptureField() {
  // A field destroyed while recording takes the coordinator's monitors down with it.
  if (capturing_) coordinator_.end();
}

void HotkeyCaptureField::setCapturing(bool on) {
  if (capturing_ == on) return;
  capturing_ = on;
  if (onChange) onChange();
}

void HotkeyCaptureField::click() {
  if (capturing_) return;
  setCapturing(true);
  // Both callbacks hold the field weakly, so the coordinator never keeps a destroyed field alive.
  std::weak_ptr<HotkeyCaptureField> weak = weak_from_this();
  coordinator_.begin(
      [weak](const KeyEvent& e) {
        if (auto self = weak.lock()) self->handle(e);
      },
      [weak] {
        // Runs when another field begins recording: only this field's state goes back to idle,
        // since the coordinator now serves the new field.
        if (auto self = weak.lock()) self->setCapturing(false);
      });
}

void HotkeyCaptureField::handle(const KeyEvent& event) {
  if (event.keyCode == Key::kBackspace || event.keyCode == Key::kForwardDelete) {
    // Without allowEmpty, Delete still ends the recording but leaves the text unchanged.
    if (allowEmpty_) spec_.set("");
  } else if (event.keyCode == Key::kEscape) {
    // Cancel: the text stays.
  } else {
    auto captured = HotkeyDisplay::spec(event);
    // An unknown key leaves the monitors in place and writes nothing.
    if (!std::holds_alternative<std::string>(captured)) return;  // no name: keep recording
    spec_.set(std::get<std::string>(captured));
  }
  // finish() clears capturing_ directly rather than through setCapturing(), so onChange is called
  // once, here.
  finish();
  if (onChange) onChange();
}

std::string HotkeyCaptureField::accessibleName(const std::string& label) const {
  const std::string current = spec();
  // An empty text shows the placeholder; otherwise the spoken form, so an unparseable text is read
  // as it stands.
  return label + ": " + (current.empty() ? placeholder_ : HotkeyDisplay::spoken(current));
}

std::string HotkeyCaptureField::accessibleDescription() const {
  if (capturing_) return std::string(kPrompt) + " " + hint();
  return "Press Space to record a new shortcut";
}

// end() also drops the preempt callback, so a later begin() from another field does not call back
// into this one.
void HotkeyCaptureField::finish() {
  coordinator_.end();
  capturing_ = false;
}

void HotkeyCaptureField::disappear() {
  // Only the recording field ends the coordinator's recording; another
  // field's disappearance must not cut it off.
  if (!capturing_) return;
  finish();
  if (onChange) onChange();
}

}  // namespace hb::app
