// PrefsModel: what the preferences window shows and does, for the view that
// draws it. The window has five tabs (server, hotkey, audio, text, general); the model
// keeps which one shows and whether the window is on screen, and runs each
// pane's life from that: a pane "appears" when the window shows with its tab
// selected and "disappears" when the tab changes or the window is hidden.
//
// Server pane: the picker while no server is chosen or while the user edits
// the choice ("Change…"), otherwise a summary of the choice with its live
// status. While the pane is on screen a one-second refresh re-reads the
// local server's status (the registration, the endpoint file, the model
// download), and a probe loop checks a remote server every five seconds
// (three-second time-out, on the background executor). Both stop when the
// pane goes away; a probe answer that arrives after that is dropped.
//
// Hotkey pane: the hotkey texts (hold, toggle, and the optional "paste last"
// and "undo last"), loaded from the configuration when the pane appears and
// written back through AppState::updateConfig on every change.
//
// Audio pane: the microphone to record from ("System default" first, then the
// sources a user can dictate from by the desktop's descriptions, and a stored
// choice that is not connected now, marked so), a live input level while the
// pane is on screen, and the sound cues switch. The level comes from a
// capture of its own (Env::meter) of the source a recording would use now:
// opened when the pane appears, moved when the choice or the sources change,
// closed when the pane goes away, so no microphone is open otherwise.
//
// Text pane: the language spoken ("Automatic" first, then whisper's
// languages by their own names; a stored code whisper does not know stays
// listed, by its code, so a hand-edited file is not overwritten unasked), the
// vocabulary, with a note when it is longer than one prompt holds, how long
// the history is kept, and the button that opens the history window. The
// vocabulary is written once typing pauses (kVocabularyDelay) or the pane
// goes away, not at every key: each configuration change reloads the
// hotkeys.
//
// General pane: launch at login through LaunchAtLogin (a change the session
// refuses puts the switch back to the real state; the stored flag always
// mirrors the session's state), and the uninstall button, which only hands
// over to `requestUninstall` (the confirmation and the removal live there).
//
// `onChange` is called after every change of anything shown, and on every
// refresh tick.
//
// Threading: main loop only. Ownership: create() hands out the one shared
// owner (the window); AppState, the loop and the login item outlive it.
// Timers and probe answers hold the model weakly.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/shell/app_state.h"
#include "app/core/ui/model_choice.h"
#include "app/ports/audio_input.h"
#include "app/ports/login_item.h"
#include "base/main_loop.h"

namespace hb::app {

enum class PrefsTab { server, hotkey, audio, text, general };

struct PrefsTabInfo {
  PrefsTab tab;
  const char* id;  // "server", "hotkey", "audio", "text", "general"
  const char* label;
  const char* symbol;
};

// The tabs in the order the window lists them.
const std::array<PrefsTabInfo, 5>& prefsTabs();
const PrefsTabInfo& prefsTabInfo(PrefsTab tab);

class PrefsModel : public std::enable_shared_from_this<PrefsModel> {
 public:
  static constexpr std::chrono::seconds kRefreshPeriod{1};
  static constexpr std::chrono::seconds kProbeInterval{5};
  static constexpr std::chrono::seconds kProbeTimeout{3};

  static constexpr const char* kWindowTitle = "HushBeacon";
  static constexpr const char* kChange = "Change\u2026";
  static constexpr const char* kReady = "Ready to transcribe";
  static constexpr const char* kNotConnected = "Not connected";
  static constexpr const char* kStartingServer = "Starting server\u2026";
  static constexpr const char* kAwaitingApproval = "Awaiting approval";
  static constexpr const char* kOnThisComputer = "On this computer";
  static constexpr const char* kApprovalText = "Approve the background server to start transcription.";
  static constexpr const char* kApprove = "Approve";
  static constexpr const char* kApprovalSymbol = "exclamationmark.triangle.fill";
  static constexpr const char* kHoldTitle = "Hold to dictate";
  static constexpr const char* kHoldSubtitle = "Records while held, transcribes on release.";
  static constexpr const char* kToggleTitle = "Press to toggle";
  static constexpr const char* kToggleSubtitle = "Press once to start, again to stop. Optional.";
  static constexpr const char* kHotkeyPlaceholder = "Click to set";
  static constexpr const char* kPasteLastTitle = "Paste last dictation";
  static constexpr const char* kPasteLastSubtitle = "Pastes the newest dictation again. Optional.";
  static constexpr const char* kUndoTitle = "Undo last dictation";
  static constexpr const char* kUndoSubtitle = "Takes the last dictated text back out. Optional.";
  static constexpr const char* kMicrophoneTitle = "Microphone";
  static constexpr const char* kSystemDefault = "System default";
  static constexpr const char* kMicNotConnected = " (not connected)";
  static constexpr const char* kLevelTitle = "Input level";
  static constexpr const char* kLevelCaption = "Speak: the bar moves when this microphone hears you.";
  static constexpr const char* kSoundCues = "Play a sound when recording starts and stops";
  static constexpr std::chrono::milliseconds kMeterPeriod{50};
  static constexpr const char* kLanguageTitle = "Language";
  static constexpr const char* kLanguageCaption = "The language you speak. Automatic lets the server recognise it.";
  static constexpr const char* kAutomatic = "Automatic";
  static constexpr const char* kVocabularyTitle = "Vocabulary";
  static constexpr const char* kVocabularyCaption =
      "Words and names to get right, one per line or separated by commas.";
  static constexpr std::chrono::milliseconds kVocabularyDelay{600};
  static constexpr const char* kRetentionTitle = "Dictation history";
  static constexpr const char* kRetentionCaption = "\u201cKeep none\u201d deletes the history at once.";
  static constexpr const char* kOpenHistory = "History\u2026";
  static constexpr const char* kLaunchAtLogin = "Launch at login";
  static constexpr const char* kUninstallTitle = "Uninstall HushBeacon";
  static constexpr const char* kUninstallCaption =
      "Stops the server, deletes the model and settings, and stops HushBeacon from starting at login. The program "
      "itself stays installed until you remove it with your package manager.";
  static constexpr const char* kUninstallButton = "Uninstall\u2026";

  struct Env {
    AppState& app;
    MainLoop& loop;
    LoginItem& loginItem;
    // The uninstall button: asks for confirmation and uninstalls.
    std::function<void()> requestUninstall;
    // The "Approve" button: opens wherever the server's registration is
    // approved. Never needed where registrations need no approval.
    std::function<void()> approve;
    // Whether the local server's model file is in place (empty: the model
    // downloader's active file is looked for).
    std::function<bool()> modelPresent;
    // Shown under the hotkeys where the session decides how keys reach us
    // and how the paste is pressed (Wayland): which backends serve. Empty on
    // X11, where the keys below are all there is to it.
    std::string backendNote;
    // The level meter's capture, never the dictation's; absent: no meter.
    AudioInput* meter = nullptr;
    // The Text pane's "History…": opens the history window.
    std::function<void()> openHistory;
  };

  // One entry of the language list: the code stored ("" for Automatic) and
  // what the list shows.
  struct LanguageItem {
    std::string code;
    std::string label;
    bool operator==(const LanguageItem&) const = default;
  };

  // One choice of the history's retention and what the list shows.
  struct RetentionItem {
    HistoryRetention retention;
    const char* label;
  };

  // One entry of the microphone list: the source's name ("" for the system
  // default) and what the list shows.
  struct MicrophoneItem {
    std::string name;
    std::string label;
    bool operator==(const MicrophoneItem&) const = default;
  };

  // The summary's top: a symbol, a title and a subtitle.
  struct Hero {
    std::string symbol;
    std::string title;
    std::string subtitle;
    bool operator==(const Hero&) const = default;
  };

  static std::shared_ptr<PrefsModel> create(Env env);
  ~PrefsModel();
  PrefsModel(const PrefsModel&) = delete;
  PrefsModel& operator=(const PrefsModel&) = delete;

  // --- The window.
  // Shows the window; with a tab, selects it first (without, the tab shown
  // last stays).
  void show(std::optional<PrefsTab> tab);
  // The user picked a tab.
  void selectTab(PrefsTab tab);
  // The window was closed or hidden (it stays, for the next show()).
  void hidden();
  PrefsTab tab() const { return tab_; }
  bool visible() const { return visible_; }

  // --- Server pane.
  bool serverPaneShown() const { return visible_ && tab_ == PrefsTab::server; }
  bool showsPicker() const;
  // The picker offers Cancel unless no server was ever chosen.
  bool pickerOffersCancel() const;
  // Identity of the picker: a new value asks for a freshly made picker.
  std::int64_t pickerId() const { return pickerId_; }
  bool editing() const { return editing_; }
  // "Change…".
  void change();
  // The picker's dialogue ended (a choice or Cancel).
  void pickerCompleted();
  // The summary (meaningful while a server is chosen).
  Hero hero() const;
  bool showsApprovalRow() const;
  void approve();
  // The local server's "Model" choice (model_choice.h): shown in local mode
  // once a model is in place.
  static constexpr const char* kModelLabel = "Model:";
  bool showsModelChoice() const;
  std::vector<ModelChoiceItem> modelItems() { return modelChoiceItems(env_.app); }
  std::string chosenModelName() { return chosenModel(env_.app); }
  std::string modelStatus() { return modelChoiceStatus(env_.app); }
  void chooseModel(const std::string& name);
  // The last probe's answer of a remote server; absent while unknown.
  std::optional<bool> remoteReachable() const { return remoteReachable_; }
  // Whether the refresh and the probe loop run (for tests and diagnostics).
  bool refreshRunning() const { return refreshTimer_ != 0; }
  bool probing() const { return probe_ != nullptr; }
  std::int64_t ticks() const { return tick_; }

  // The address of a manual server as the summary writes it: the scheme and
  // "://" unless it is empty or "http", the host, ":" and the port.
  static std::string manualAddress(const std::string& host, std::int64_t port, const std::string& scheme);

  // The local server's summary texts, from the model file's presence, the
  // download, the registration and the endpoint file's display address.
  static std::string localTitle(bool modelPresent, const ModelDownloader::State& download,
                                std::optional<double> progress, ServiceStatus daemon,
                                const std::optional<std::string>& address);
  static std::string localDetails(bool modelPresent, ServiceStatus daemon, const std::optional<std::string>& address);

  // --- Hotkey pane.
  const std::string& backendNote() const { return env_.backendNote; }
  const std::string& holdSpec() const { return holdSpec_; }
  const std::string& toggleSpec() const { return toggleSpec_; }
  const std::string& pasteLastSpec() const { return pasteLastSpec_; }
  const std::string& undoSpec() const { return undoSpec_; }
  void setHoldSpec(const std::string& spec);
  void setToggleSpec(const std::string& spec);
  void setPasteLastSpec(const std::string& spec);
  void setUndoSpec(const std::string& spec);

  // --- Audio pane.
  bool audioPaneShown() const { return visible_ && tab_ == PrefsTab::audio; }
  std::vector<MicrophoneItem> microphoneItems() const;
  // The index of the stored choice in microphoneItems().
  std::size_t selectedMicrophone() const;
  void chooseMicrophone(const std::string& name);
  // The meter: 0 (silence, or below -60 dBFS) to 1 (full scale), the
  // loudest sample of each period on a decibel scale.
  double inputLevel() const { return level_; }
  bool metering() const { return meter_ != nullptr; }
  // The source the meter listens to ("" for the default) while it runs.
  const std::string& meterSource() const { return meterSource_; }
  // Why the meter could not open the microphone, while that holds.
  const std::optional<std::string>& meterError() const { return meterError_; }
  static double levelFraction(float peak);
  bool soundCues() const { return env_.app.config().soundCues; }
  void setSoundCues(bool on);
  // Called on every meter period (the view redraws the meter only).
  std::function<void()> onLevel;

  // --- Text pane.
  bool textPaneShown() const { return visible_ && tab_ == PrefsTab::text; }
  std::vector<LanguageItem> languageItems() const;
  // The index of the stored language in languageItems().
  std::size_t selectedLanguage() const;
  void chooseLanguage(const std::string& code);
  // The vocabulary as typed (written to the configuration once typing pauses).
  const std::string& vocabulary() const { return vocabulary_; }
  void setVocabulary(const std::string& text);
  // Writes a typed vocabulary now (the box lost the focus, say).
  void saveVocabulary();
  // Under the box when the vocabulary is longer than one prompt holds.
  std::optional<std::string> vocabularyNote() const;
  static std::optional<std::string> vocabularyNote(std::string_view vocabulary);
  static const std::array<RetentionItem, 3>& retentionItems();
  HistoryRetention historyRetention() const { return env_.app.config().historyRetention; }
  void setHistoryRetention(HistoryRetention retention);
  void openHistory();

  // --- General pane.
  bool launchAtLogin() const { return launchAtLogin_; }
  void setLaunchAtLogin(bool on);
  void uninstall();

  std::function<void()> onChange;

 private:
  struct Probe;
  struct Meter;
  explicit PrefsModel(Env env);
  void syncMeter();
  void startMeter();
  void stopMeter();
  std::string sourceForMeter() const;
  void start();
  // Acts on a change of what is on screen (window or tab).
  void panesChanged(bool serverWas, bool hotkeyWas, bool textWas, bool generalWas);
  void serverAppear();
  void serverDisappear();
  void startProbes();
  void stopProbes();
  void probeOnce(const std::shared_ptr<Probe>& probe);
  void probeAgainLater(const std::shared_ptr<Probe>& probe);
  bool modelPresent() const;
  bool loginItemEnabled();
  void changed();

  Env env_;
  AppState::ObserverId configObserver_ = 0;
  PrefsTab tab_ = PrefsTab::server;
  bool visible_ = false;
  bool editing_ = false;
  std::int64_t pickerId_ = 0;
  std::int64_t tick_ = 0;
  TimerId refreshTimer_ = 0;
  std::optional<bool> remoteReachable_;
  std::shared_ptr<Probe> probe_;
  std::string holdSpec_;
  std::string toggleSpec_;
  std::string pasteLastSpec_;
  std::string undoSpec_;
  std::string vocabulary_;
  TimerId vocabularyTimer_ = 0;
  bool vocabularyTyped_ = false;  // typed since the last write
  bool launchAtLogin_ = false;
  MicrophoneChoice::ObserverId micObserver_ = 0;
  std::shared_ptr<Meter> meter_;
  TimerId meterTimer_ = 0;
  std::string meterSource_;
  double level_ = 0;
  std::optional<std::string> meterError_;
};

}  // namespace hb::app
