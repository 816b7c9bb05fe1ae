// ServerPickerModel: the state and decisions of the dialogue in which the
// user chooses where transcription happens.
//
// Three screens (phase): two cards (this machine or a server on the network),
// the list of servers found, and a field for a typed address that is checked
// live. A confirmed choice is written to the configuration's server mode
// through AppState::updateConfig and announced by incrementing commitTick;
// the host's Cancel increments cancelTick. Hosts watch the two counters to
// know when the dialogue is over; a commit never changes the phase.
//
// The live check of a typed address waits for a 0.5 s pause in typing, then
// resolves the address (Transcriber::resolveServer, 3 s time-out) on the
// background executor, and retries every 3 s while it does not answer.
// Every change of the text restarts it; a cancelled check never writes
// manualProbe again.
//
// Threading: main loop only; the resolution runs on AppState's background
// executor and posts its answer back.
// Ownership: create() hands out the one shared owner (the view that shows the
// dialogue); AppState must outlive it. A check still running when the model
// is gone ends without effect.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/shell/app_state.h"
#include "base/main_loop.h"

namespace hb::app {

class ServerPickerModel : public std::enable_shared_from_this<ServerPickerModel> {
 public:
  enum class Phase { cards, remoteList, manualEntry };
  enum class CardChoice { local, network };

  // The live check of the typed address.
  struct ProbeState {
    enum class Case { ok, idle, probing, failed };
    Case kase = Case::idle;
    std::optional<std::string> model;  // ok: the model the server reported

    static ProbeState ok(std::optional<std::string> model) { return {Case::ok, std::move(model)}; }
    static ProbeState idle() { return {Case::idle, std::nullopt}; }
    static ProbeState probing() { return {Case::probing, std::nullopt}; }
    static ProbeState failed() { return {Case::failed, std::nullopt}; }
    bool operator==(const ProbeState&) const = default;
  };

  // A typed address taken apart.
  struct ManualAddress {
    std::string scheme;
    std::string host;
    std::int64_t port = 0;
    bool operator==(const ManualAddress&) const = default;
  };

  // What the user must answer before a server of the list becomes the
  // choice (only with a trust store): a plain server needs one confirmation,
  // a server whose key changed needs the new key trusted, a server that
  // requires pairing needs the code.
  struct TrustQuestion {
    enum class Kind { confirmPlain, keyChanged, pairingCode };
    Kind kind = Kind::confirmPlain;
    MDNSBrowser::Entry server;
    std::string pinnedKey;  // keyChanged: the key trusted so far
    std::string problem;    // pairingCode: why the last code failed (empty at first)
    bool operator==(const TrustQuestion&) const = default;
  };

  static constexpr std::chrono::milliseconds kProbeDebounce{500};
  static constexpr std::chrono::milliseconds kProbeRetry{3000};
  static constexpr std::chrono::milliseconds kProbeTimeout{3000};

  // `startModelDownload` fetches the speech model for the local server; it is
  // called by commitLocal() after the configuration was saved.
  static std::shared_ptr<ServerPickerModel> create(AppState& appState, bool allowFinishLater, bool offersCancel,
                                                   std::function<void()> startModelDownload);
  ServerPickerModel(const ServerPickerModel&) = delete;
  ServerPickerModel& operator=(const ServerPickerModel&) = delete;

  // Published members; observers are told before each change.
  Phase phase() const { return phase_; }
  CardChoice cardSelection() const { return cardSelection_; }
  const std::optional<std::string>& listSelection() const { return listSelection_; }
  const std::string& manualHostPort() const { return manualHostPort_; }
  const ProbeState& manualProbe() const { return manualProbe_; }
  std::int64_t commitTick() const { return commitTick_; }
  std::int64_t cancelTick() const { return cancelTick_; }
  const std::optional<TrustQuestion>& question() const { return question_; }
  bool pairingUnderWay() const { return pairingUnderWay_; }

  bool allowFinishLater() const { return allowFinishLater_; }
  bool offersCancel() const { return offersCancel_; }
  bool selectionInitialized() const { return selectionInitialized_; }
  // Whether a live check is held (running or cancelled, until the view drops it).
  bool hasProbeTask() const { return probeTask_ != nullptr; }

  // What the views write.
  void setPhase(Phase p);                                // Back, the link to the manual screen
  void setCardSelection(CardChoice c);                   // a card tap
  void setListSelection(std::optional<std::string> id);  // a row tap (an entry's id)
  void setManualHostPort(std::string text);              // the text field (then scheduleProbe())
  void setSelectionInitialized(bool v) { selectionInitialized_ = v; }
  void cancel();  // the host's Cancel: cancelTick + 1
  // The manual screen went away: the running check is cancelled and dropped.
  void cancelProbe();

  // The card to highlight first, from the configured server mode (and, when
  // nothing is configured yet, from the ranking of the servers found).
  CardChoice initialCardSelection();
  // Whether the forward button is enabled.
  bool canAdvance() const;
  // The forward button.
  void advance();

  void commitLocal();
  void commitSelectedRemote();
  void commitManualIfReady();
  void commitFinishLater();

  // The answers to question(). Declining leaves the choice as it was.
  void answerPlain(bool allow);
  void answerKeyChanged(bool trustNewKey);
  // Sends the code (on the background executor); success stores the token
  // and commits the server, failure asks again with the reason.
  void submitPairingCode(const std::string& code);
  void cancelPairing();
  // The client's name the server's owner sees in its list of paired clients.
  void setClientName(std::string name) { clientName_ = std::move(name); }

  // The manual screen appeared: fills an empty field with a stored typed
  // address, then starts the check.
  void onManualEntryAppear();
  // (Re)starts the live check of manualHostPort.
  void scheduleProbe();

  std::optional<ManualAddress> parsedManual() const { return parseManual(manualHostPort_); }
  // The typed-address grammar: [scheme "://"] host ":" port [ "/" | "?" | "#" ...],
  // white space around the parts ignored, scheme "http" by default, port 1-65535.
  static std::optional<ManualAddress> parseManual(std::string_view text);

  using ObserverId = std::uint64_t;
  ObserverId observe(std::function<void()> willChange);
  void removeObserver(ObserverId id);

 private:
  struct ProbeTask {
    bool cancelled = false;
    TimerId timer = 0;
  };

  ServerPickerModel(AppState& appState, bool allowFinishLater, bool offersCancel,
                    std::function<void()> startModelDownload);
  void willChange();
  void setManualProbe(ProbeState next);
  void commit(ServerMode mode, bool startDownload);
  void attempt(std::shared_ptr<ProbeTask> task, std::string url);
  // Commits `server` once nothing is left to ask; asks otherwise.
  void chooseServer(const MDNSBrowser::Entry& server);
  void ask(std::optional<TrustQuestion> next);

  AppState& appState_;
  const bool allowFinishLater_;
  const bool offersCancel_;
  std::function<void()> startModelDownload_;

  Phase phase_ = Phase::cards;
  CardChoice cardSelection_ = CardChoice::local;
  std::optional<std::string> listSelection_;
  std::string manualHostPort_;
  ProbeState manualProbe_;
  std::int64_t commitTick_ = 0;
  std::int64_t cancelTick_ = 0;
  std::shared_ptr<ProbeTask> probeTask_;
  bool selectionInitialized_ = false;
  std::optional<TrustQuestion> question_;
  bool pairingUnderWay_ = false;
  std::string clientName_ = "HushBeacon";

  std::map<ObserverId, std::function<void()>> observers_;
  ObserverId nextObserver_ = 1;
};

const char* toString(ServerPickerModel::Phase phase);
const char* toString(ServerPickerModel::ProbeState::Case kase);

}  // namespace hb::app
