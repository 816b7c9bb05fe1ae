// What the server picker's screens show and do, for the views that draw them.
//
// ServerStepScreen is the view model of the step view: the screen for the
// model's phase, every text of the cards, the list rows with their speed
// hints and the check row of the typed address. It owns what the step view
// itself keeps: the initial scan (six seconds after the first appearance, or
// the first server found, whichever comes first; until then an empty list
// reads as still looking), the network search while it is shown, the initial
// card, and the live check, which runs only while the manual screen is shown.
// ServerPickerFooterModel is the button row under it. ServerPickerEditing is
// the editor of the preferences: it owns its picker model and reports the
// end of the dialogue (a commit or a cancel).
//
// Changes of the picker model, of the server list and of the scan are handed
// to `onChange` one main loop turn later, coalesced, so a view redraws once
// per burst and always reads the state after the change. A phase change is
// acted on in that same turn: entering the manual screen fills and checks the
// address, leaving it cancels the check.
//
// Threading: main loop only. Ownership: create() hands out the one shared
// owner (the view); AppState and the picker model outlive nothing here but
// must outlive it. A queued turn or timer that runs after it is gone does
// nothing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/shell/app_state.h"
#include "app/core/ui/model_choice.h"
#include "app/core/ui/server_picker_model.h"
#include "base/main_loop.h"

namespace hb::app {

class ServerStepScreen : public std::enable_shared_from_this<ServerStepScreen> {
 public:
  using Phase = ServerPickerModel::Phase;
  using CardChoice = ServerPickerModel::CardChoice;

  static constexpr std::chrono::seconds kInitialScan{6};

  static constexpr const char* kCardsTitle = "Where should HushBeacon transcribe?";
  static constexpr const char* kListTitle = "Servers on your local network";
  static constexpr const char* kManualTitle = "Enter a server address";
  static constexpr const char* kLocalCardTitle = "On this computer";
  static constexpr const char* kNetworkCardTitle = "On the network";
  static constexpr const char* kLocalCardIcon = "desktopcomputer";
  static constexpr const char* kNetworkCardIcon = "network";
  static constexpr const char* kLooking = "Looking for servers\u2026";
  static constexpr const char* kEnterAnother = "Enter another address";
  static constexpr const char* kManualPlaceholder = "host:port";
  static constexpr const char* kManualCaption = "e.g. studio.local:8001, 192.168.1.5:54321, https://box.lan:443";
  static constexpr const char* kSelectedRadio = "largecircle.fill.circle";
  static constexpr const char* kRadio = "circle";

  struct Card {
    CardChoice choice;
    std::string icon;
    std::string title;
    std::string subtitle;
    bool selected = false;
    std::string accessibleName;  // "On this computer: Transcribe on this computer."
  };

  struct Row {
    std::string id;
    std::string name;
    std::string address;  // host:port
    std::optional<std::string> cpu;
    std::optional<std::string> gpu;  // the GPU that runs the model, when one does
    std::optional<std::string> speedHint;
    // "key 4F2A-91C0", "key changed" or "not encrypted" (with a trust store).
    std::optional<std::string> keyHint;
    bool keyWarning = false;  // "key changed" and "not encrypted": drawn as a warning
    bool selected = false;
    std::string radioSymbol;
    std::string accessibleName;  // the parts joined with ", "
  };

  // The check row under the typed address.
  struct CheckRow {
    enum class Mark { none, spinner, greenDot, failedCross };
    Mark mark = Mark::none;
    std::string symbol;  // failedCross: "xmark.circle.fill"
    std::string text;    // empty for idle
  };

  // `modelPresent` answers whether the local server's model file is in place
  // (empty: the model downloader's active file is looked for).
  static std::shared_ptr<ServerStepScreen> create(std::shared_ptr<ServerPickerModel> model, AppState& appState,
                                                  MainLoop& loop, std::function<bool()> modelPresent);
  ~ServerStepScreen();
  ServerStepScreen(const ServerStepScreen&) = delete;
  ServerStepScreen& operator=(const ServerStepScreen&) = delete;

  // The view came on screen / went away.
  void appear();
  void disappear();
  bool shown() const { return shown_; }
  bool initialScanDone() const { return initialScanDone_; }

  // The screen the view shows (the phase, as last acted on).
  Phase screen() const { return screen_; }
  static const char* title(Phase phase);

  std::vector<Card> cards();
  // The local card's "Model" choice (model_choice.h); choosing one before
  // the first install picks what the download fetches (and the card's size).
  std::vector<ModelChoiceItem> modelItems() { return modelChoiceItems(app_); }
  std::string chosenModelName() { return chosenModel(app_); }
  std::string modelStatus() { return modelChoiceStatus(app_); }
  void chooseModel(const std::string& name);
  std::string localCardCopy();
  std::string networkCardCopy();
  // Empty while no server is listed: the list then shows kLooking.
  std::vector<Row> rows();
  // The hint for a server of speed `rtf` on this machine of estimate `local`.
  static std::optional<std::string> speedHint(std::optional<double> rtf, std::optional<double> local);
  // What a row says of a server's key, from the trust store's verdict.
  static std::optional<std::string> keyHint(const MDNSBrowser::Entry& server, TrustVerdict verdict);
  std::string manualText() const { return model_->manualHostPort(); }
  CheckRow checkRow() const;

  // What the user does.
  void chooseCard(CardChoice choice) { model_->setCardSelection(choice); }
  void chooseRow(const std::string& id) { model_->setListSelection(id); }
  void enterAnotherAddress() { model_->setPhase(Phase::manualEntry); }
  void typeAddress(const std::string& text);

  ServerPickerModel& model() { return *model_; }

  // Called one loop turn after a burst of changes.
  std::function<void()> onChange;

 private:
  ServerStepScreen(std::shared_ptr<ServerPickerModel> model, AppState& appState, MainLoop& loop,
                   std::function<bool()> modelPresent);
  void changed();
  void settle();
  void setInitialScanDone();

  std::shared_ptr<ServerPickerModel> model_;
  AppState& app_;
  MainLoop& loop_;
  std::function<bool()> modelPresent_;
  ServerPickerModel::ObserverId modelObserver_ = 0;
  DiscoveredServers::ObserverId serversObserver_ = 0;
  bool shown_ = false;
  bool initialScanDone_ = false;
  bool scanTimerStarted_ = false;
  bool turnQueued_ = false;
  Phase screen_ = Phase::cards;
};

// The footer: the left button (Back, Cancel, Finish later or none) and the
// forward button, from the picker model.
struct ServerPickerFooterModel {
  enum class Left { none, back, cancel, finishLater };

  static Left left(const ServerPickerModel& model);
  static const char* leftTitle(Left left);  // "" for none
  static bool leftIsLink(Left left) { return left == Left::finishLater; }
  static void pressLeft(ServerPickerModel& model);

  static const char* forwardTitle(const ServerPickerModel& model);
  static bool forwardEnabled(const ServerPickerModel& model) { return model.canAdvance(); }
  static void pressForward(ServerPickerModel& model) { model.advance(); }
};

// The preferences' editor: its own picker model, made once, and the end of
// the dialogue: `onComplete` runs one loop turn after each change of
// commitTick or of cancelTick.
class ServerPickerEditing : public std::enable_shared_from_this<ServerPickerEditing> {
 public:
  static std::shared_ptr<ServerPickerEditing> create(AppState& appState, MainLoop& loop, bool allowFinishLater,
                                                     bool offersCancel, std::function<void()> onComplete);
  ~ServerPickerEditing();
  ServerPickerEditing(const ServerPickerEditing&) = delete;
  ServerPickerEditing& operator=(const ServerPickerEditing&) = delete;

  const std::shared_ptr<ServerPickerModel>& model() const { return model_; }

 private:
  ServerPickerEditing(std::shared_ptr<ServerPickerModel> model, MainLoop& loop, std::function<void()> onComplete);
  void check();

  std::shared_ptr<ServerPickerModel> model_;
  MainLoop& loop_;
  std::function<void()> onComplete_;
  ServerPickerModel::ObserverId observer_ = 0;
  std::int64_t seenCommit_ = 0;
  std::int64_t seenCancel_ = 0;
  bool turnQueued_ = false;
};

}  // namespace hb::app
