// Hotkey display and capture: turning key presses into hotkey texts, and
// hotkey texts into key labels ("chips") and short display strings.
//
// HotkeyDisplay is pure functions over the hotkey grammar. ChipRow picks how
// a row of chips is shown in a given width. HotkeyCaptureCoordinator lets
// one field at a time record the next key press; HotkeyCaptureField is the
// view model of a clickable field bound to a hotkey text.
//
// Threading: everything here runs on the main loop. The coordinator's monitor
// handler and the fields' callbacks hold their owners weakly. The
// KeyEventSource outlives the coordinator, and the coordinator its fields.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/ports/key_event_source.h"
#include "app/ports/keys.h"

namespace hb::app {

class HotkeyDisplay {
 public:
  HotkeyDisplay() = delete;

  // One key label. Chips compare over all fields, the random id included.
  struct Chip {
    std::string id;  // a random UUID, made with the chip
    std::optional<std::string> symbol;
    std::string label;
    bool operator==(const Chip&) const = default;

    // "⌃ Ctrl" with a symbol and a label, else the symbol, else the label.
    std::string fullText() const;
    // The symbol if there is one, else the label.
    std::string compactText() const;
  };

  struct CaptureError {
    enum class Kind { unknownKeyCode, empty };
    Kind kind;
    KeyCode code = 0;  // for unknownKeyCode
    bool operator==(const CaptureError&) const = default;
  };

  // The hotkey text for a key-down event: modifiers in the fixed order ctrl,
  // alt, shift, cmd, then fn unless the key sets fn by itself, then the key's
  // token. Fails with unknownKeyCode for a key without a name.
  static std::variant<std::string, CaptureError> spec(const KeyEvent& event);

  // No chips when the text does not parse.
  static std::vector<Chip> chips(std::string_view spec);
  // "⌃⌥Space"; the text itself when it does not parse; "(none)" when empty.
  static std::string display(std::string_view spec);
  // "⌃+⌥+Space"; otherwise as display().
  static std::string displayJoined(std::string_view spec);
  // Words a screen reader can say: "Ctrl+Alt+Space", "Super+Return", "Fn+F5";
  // the text itself when it does not parse, "" when it is empty.
  static std::string spoken(std::string_view spec);

  // Tables, built once: key code -> hotkey token, key code -> display label,
  // and the key codes on which the platform sets fn by itself.
  static const std::map<KeyCode, std::string>& codeToken();
  static const std::map<KeyCode, std::string>& codeDisplay();
  static const std::set<KeyCode>& fnIntrinsicCodes();

  // The label of a key: its display label, else its token capitalised
  // ("A", "Return"), else "key " and the code.
  static std::string renderKeyLabel(KeyCode code);
};

// How a row of chips is shown: the first of full chips, compact chips or the
// display text that fits the available width. Chips are laid out with
// spacing 4, each its text width plus 8 points of padding on either side.
class ChipRow {
 public:
  enum class Form { full, compact, text };
  struct Layout {
    Form form;
    std::vector<std::string> chipTexts;  // for full and compact
    std::string text;                    // for text: display(spec), one line, truncated by the view
  };
  static constexpr double kSpacing = 4;
  static constexpr double kPadding = 8;

  // `measure` gives a text's width in the chip font.
  static Layout layout(std::string_view spec, double availableWidth,
                       const std::function<double(std::string_view)>& measure);
};

class HotkeyCaptureCoordinator {
 public:
  using Handler = std::function<void(const KeyEvent&)>;

  explicit HotkeyCaptureCoordinator(KeyEventSource& events);
  ~HotkeyCaptureCoordinator();
  HotkeyCaptureCoordinator(const HotkeyCaptureCoordinator&) = delete;
  HotkeyCaptureCoordinator& operator=(const HotkeyCaptureCoordinator&) = delete;

  // Preempts the field that was recording (calls its onPreempted), then
  // installs a local key-down monitor that hands every key press to
  // `handler` and swallows it. Modifier changes are swallowed as well (and
  // not handed on): pressing Ctrl+Alt on the way to Ctrl+Alt+K must not set
  // off a hotkey made of those modifiers alone. Key releases pass.
  void begin(Handler handler, std::function<void()> onPreempted);
  // Removes the monitors and forgets the recording field.
  void end();
  bool recording() const { return !monitors_.empty(); }

 private:
  void removeMonitors();

  KeyEventSource& events_;
  std::vector<MonitorId> monitors_;
  std::function<void()> preemptHandler_;
};

// Make fields with std::make_shared: the coordinator holds them weakly.
class HotkeyCaptureField : public std::enable_shared_from_this<HotkeyCaptureField> {
 public:
  // The two-way binding to the hotkey text the field edits.
  struct Binding {
    std::function<std::string()> get;
    std::function<void(const std::string&)> set;
  };

  static constexpr const char* kPrompt = "Press shortcut";
  static constexpr const char* kHintWithClear = "(Esc to cancel, Delete to clear)";
  static constexpr const char* kHintCancelOnly = "(Esc to cancel)";
  static constexpr const char* kEditSymbol = "pencil";

  HotkeyCaptureField(HotkeyCaptureCoordinator& coordinator, Binding spec, bool allowEmpty, std::string placeholder);
  ~HotkeyCaptureField();

  // A click on the field: starts recording unless it already does.
  void click();
  // A key press while recording (through the coordinator's monitor).
  void handle(const KeyEvent& event);
  // The field left the screen: stops its recording, if any.
  void disappear();

  bool capturing() const { return capturing_; }
  bool allowEmpty() const { return allowEmpty_; }
  std::string spec() const { return spec_.get(); }
  // While capturing: the prompt and the hint below it.
  const char* hint() const { return allowEmpty_ ? kHintWithClear : kHintCancelOnly; }
  // Otherwise: chips of spec() when it is not empty, else the placeholder.
  bool showsChips() const { return !capturing_ && !spec().empty(); }
  const std::string& placeholder() const { return placeholder_; }
  // For screen readers: "<label>: Ctrl+Alt+Space" (the placeholder when
  // empty), and what to do with the field in its present state.
  std::string accessibleName(const std::string& label) const;
  std::string accessibleDescription() const;

  // Called after every change of what the field shows (for the view to redraw).
  std::function<void()> onChange;

 private:
  void finish();
  void setCapturing(bool on);

  HotkeyCaptureCoordinator& coordinator_;
  Binding spec_;
  bool allowEmpty_;
  std::string placeholder_;
  bool capturing_ = false;
};

}  // namespace hb::app
