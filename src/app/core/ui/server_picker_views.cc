/*
 * Turns the server picker model and the discovered-server list into what the picker's views draw
 * and do. create() registers observers that hold only weak pointers, so a notification arriving
 * after the screen is gone does nothing. Every change goes through changed(), which posts at most
 * one settle() per loop turn. settle() brings the shown screen in line with the model's phase
 * before calling onChange. appear() and disappear() start and stop the network search and the
 * address probe, and ServerPickerEditing watches the model's commit and cancel ticks in the same
 * coalesced way to report the end of the dialogue.
 */
#include "app/core/ui/server_picker_views.h"

#include <tuple>
#include <utility>

#include "app/core/servers/server_ranker.h"
#include "app/core/ui/model_choice.h"
#include "base/files.h"
#include "base/key_fingerprint.h"

namespace hb::app {

std::shared_ptr<ServerStepScreen> ServerStepScreen::create(std::shared_ptr<ServerPickerModel> model, AppState& appState,
                                                           MainLoop& loop, std::function<bool()> modelPresent) {
  std::shared_ptr<ServerStepScreen> self(
      new ServerStepScreen(std::move(model), appState, loop, std::move(modelPresent)));
  std::weak_ptr<ServerStepScreen> weak = self;
  // The lambdas capture a weak pointer so the model and AppState never keep the screen alive, and
  // a late callback finds nothing to lock.
  self->modelObserver_ = self->model_->observe([weak] {
    if (auto s = weak.lock()) s->changed();
  });
  self->serversObserver_ =
      appState.discoveredServers().observeRemotes([weak](const std::vector<DiscoveredServers::Entry>& next) {
        auto s = weak.lock();
        if (!s) return;
        // The first server found ends the initial scan at once.
        if (!next.empty() && next.size() != s->app_.discoveredServers().remotes().size()) s->setInitialScanDone();
        s->changed();
      });
  return self;
}

ServerStepScreen::ServerStepScreen(std::shared_ptr<ServerPickerModel> model, AppState& appState, MainLoop& loop,
                                   std::function<bool()> modelPresent)
    : model_(std::move(model)), app_(appState), loop_(loop), modelPresent_(std::move(modelPresent)) {
  // Starting from the model's phase lets a screen made mid-dialogue show the screen the model is
  // already on.
  screen_ = model_->phase();
  if (!modelPresent_) {
    // The default captures appState by reference and is true only when a models folder is set and
    // the downloader's active path is a regular file.
    modelPresent_ = [&appState] {
      const auto& downloader = appState.modelDownloader();
      return !downloader.modelsFolder().empty() && isRegularFile(downloader.activePath());
    };
  }
}

ServerStepScreen::~ServerStepScreen() {
  model_->removeObserver(modelObserver_);
  app_.discoveredServers().removeRemotesObserver(serversObserver_);
  // A screen destroyed while still shown undoes what appear() started, as disappear() would.
  if (shown_) {
    if (screen_ == Phase::manualEntry) model_->cancelProbe();
    app_.discoveredServers().stop();
  }
}

void ServerStepScreen::appear() {
  // shown_ keeps start() and stop() paired, so a repeated appear() starts nothing twice.
  if (shown_) return;
  shown_ = true;
  // A refusal of the search leaves the list empty; the cards then read as
  // looking, and after the initial scan as nothing found.
  (void)app_.discoveredServers().start();
  // The initial card is set once per model, so returning to this step keeps the user's earlier
  // choice.
  if (!model_->selectionInitialized()) {
    model_->setCardSelection(model_->initialCardSelection());
    model_->setSelectionInitialized(true);
  }
  // scanTimerStarted_ allows one timer across all appearances, and no timer is posted once the
  // first server has already ended the scan.
  if (!initialScanDone_ && !scanTimerStarted_) {
    scanTimerStarted_ = true;
    std::weak_ptr<ServerStepScreen> weak = weak_from_this();
    // Not cancelled when the view goes away: the scan counts from the first showing.
    loop_.postAfter(kInitialScan, [weak] {
      if (auto s = weak.lock()) s->setInitialScanDone();
    });
  }
  // Phase changes made while hidden are skipped by settle(), so the screen is re-read here and the
  // manual screen is prepared if it is the current one.
  screen_ = model_->phase();
  if (screen_ == Phase::manualEntry) model_->onManualEntryAppear();
  changed();
}

void ServerStepScreen::disappear() {
  if (!shown_) return;
  shown_ = false;
  if (screen_ == Phase::manualEntry) model_->cancelProbe();
  app_.discoveredServers().stop();
}

void ServerStepScreen::setInitialScanDone() {
  if (initialScanDone_) return;
  initialScanDone_ = true;
  changed();
}

void ServerStepScreen::changed() {
  // Further calls before the posted turn runs add nothing; settle() clears the flag, so the next
  // change queues a new turn.
  if (turnQueued_) return;
  turnQueued_ = true;
  std::weak_ptr<ServerStepScreen> weak = weak_from_this();
  loop_.post([weak] {
    if (auto s = weak.lock()) s->settle();
  });
}

void ServerStepScreen::settle() {
  turnQueued_ = false;
  // Only a shown screen acts on a phase change; a hidden one catches up in appear().
  if (shown_ && model_->phase() != screen_) {
    const Phase was = screen_;
    screen_ = model_->phase();
    // The old screen's probe is cancelled before the manual screen is prepared, so leaving manual
    // entry always stops its check.
    if (was == Phase::manualEntry) model_->cancelProbe();
    if (screen_ == Phase::manualEntry) model_->onManualEntryAppear();
  }
  if (onChange) onChange();
}

const char* ServerStepScreen::title(Phase phase) {
  switch (phase) {
    case Phase::cards: return kCardsTitle;
    case Phase::remoteList: return kListTitle;
    case Phase::manualEntry: return kManualTitle;
  }
  return "";
}

void ServerStepScreen::chooseModel(const std::string& name) {
  hb::app::chooseModel(app_, name);
  changed();
}

std::string ServerStepScreen::localCardCopy() {
  const auto& remotes = app_.discoveredServers().remotes();
  const auto rec = ServerRanker::rank(remotes, app_.hardwareProfile());
  std::string text;
  if (rec.isLocal()) {
    text = remotes.empty() ? "Transcribe on this computer" : "Faster than anything on your network";
  } else if (rec.isRemote()) {
    text = "Slower than a server on your network";
  } else {
    text = "Transcribe on this computer";
  }
  // With the model in place the text just gains "."; otherwise the download size is appended, as
  // in "Transcribe on this computer. <size> model download."
  return text + (modelPresent_() ? "." : ". " + modelDownloadSize(app_) + " model download.");
}

std::string ServerStepScreen::networkCardCopy() {
  const auto& remotes = app_.discoveredServers().remotes();
  const size_t n = remotes.size();
  // An empty list reads as "Looking…" until the initial scan ends, then as "None found…".
  if (n == 0) return initialScanDone_ ? "None found. Enter an address manually." : "Looking\u2026";
  // Servers count as slower whenever the ranker recommends the local machine despite the listed
  // servers.
  const bool slower = ServerRanker::rank(remotes, app_.hardwareProfile()).isLocal();
  if (slower) {
    return n == 1 ? "1 server, slower than this computer."
                  : std::to_string(n) + " servers, all slower than this computer.";
  }
  return n == 1 ? "1 server found." : std::to_string(n) + " servers found.";
}

std::vector<ServerStepScreen::Card> ServerStepScreen::cards() {
  std::vector<Card> out;
  for (auto [choice, icon, heading, subtitle] :
       {std::tuple{CardChoice::local, kLocalCardIcon, kLocalCardTitle, localCardCopy()},
        std::tuple{CardChoice::network, kNetworkCardIcon, kNetworkCardTitle, networkCardCopy()}}) {
    Card c{choice, icon, heading, subtitle, model_->cardSelection() == choice, {}};
    c.accessibleName = c.title + ": " + c.subtitle;
    out.push_back(std::move(c));
  }
  return out;
}

// A larger rtf counts as faster. For example, 10 against a local 4 gives 2.5, so faster; 3 against
// 4 gives 0.75, so slower; and 4.5 against 4 gives 1.125, so no hint. A missing or non-positive
// local estimate also gives no hint and avoids a division by zero.
std::optional<std::string> ServerStepScreen::speedHint(std::optional<double> rtf, std::optional<double> local) {
  if (!rtf || !local || !(*local > 0)) return std::nullopt;
  const double ratio = *rtf / *local;
  if (ratio >= 1.25) return "Faster than this computer";
  if (ratio <= 0.8) return "Slower than this computer";
  return std::nullopt;
}

std::vector<ServerStepScreen::Row> ServerStepScreen::rows() {
  std::vector<Row> out;
  const auto& remotes = app_.discoveredServers().remotes();
  if (remotes.empty()) return out;
  const std::optional<double> local = app_.hardwareProfile().localCandidate().estimatedRTF;
  for (const auto& e : remotes) {
    Row r;
    r.id = e.id();
    r.name = e.name;
    r.address = e.host + ":" + std::to_string(e.port);
    r.cpu = e.cpu;
    r.gpu = e.gpu;
    r.speedHint = speedHint(e.rtf, local);
    // Without a trust store a row has no key hint and no warning.
    if (TrustStore* trust = app_.services().trust) {
      const TrustVerdict verdict = trust->verdict(e);
      r.keyHint = keyHint(e, verdict);
      // Every verdict except pinned and newKey is drawn as a warning.
      r.keyWarning = verdict == TrustVerdict::keyChanged || verdict == TrustVerdict::plainUnconfirmed ||
                     verdict == TrustVerdict::plainAllowed || verdict == TrustVerdict::noKey;
    }
    r.selected = model_->listSelection() == r.id;
    r.radioSymbol = r.selected ? kSelectedRadio : kRadio;
    r.accessibleName = r.name + ", " + r.address;
    if (r.cpu) r.accessibleName += ", " + *r.cpu;
    if (r.gpu) r.accessibleName += ", " + *r.gpu;
    if (r.speedHint) r.accessibleName += ", " + *r.speedHint;
    if (r.keyHint) r.accessibleName += ", " + *r.keyHint;
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<std::string> ServerStepScreen::keyHint(const MDNSBrowser::Entry& server, TrustVerdict verdict) {
  switch (verdict) {
    case TrustVerdict::pinned:
    // These two verdicts rely on the entry carrying a key, since server.pk is dereferenced.
    case TrustVerdict::newKey: return "key " + shortFingerprint(*server.pk);
    case TrustVerdict::keyChanged: return std::string("key changed");
    case TrustVerdict::plainAllowed:
    case TrustVerdict::plainUnconfirmed: return std::string("not encrypted");
    case TrustVerdict::noKey: return std::string("no key");
  }
  return std::nullopt;
}

ServerStepScreen::CheckRow ServerStepScreen::checkRow() const {
  using Case = ServerPickerModel::ProbeState::Case;
  const auto& probe = model_->manualProbe();
  switch (probe.kase) {
    case Case::idle: return {};
    case Case::probing: return {CheckRow::Mark::spinner, "", "Checking\u2026"};
    case Case::ok:
      return {CheckRow::Mark::greenDot, "", probe.model ? "Connected \u00b7 " + *probe.model : "Connected"};
    case Case::failed: return {CheckRow::Mark::failedCross, "xmark.circle.fill", "Can't reach that server"};
  }
  return {};
}

void ServerStepScreen::typeAddress(const std::string& text) {
  // Retyping the same text schedules no new probe.
  if (text == model_->manualHostPort()) return;
  model_->setManualHostPort(text);
  model_->scheduleProbe();
}

ServerPickerFooterModel::Left ServerPickerFooterModel::left(const ServerPickerModel& model) {
  // Outside the cards screen the left button is always Back; on the cards screen Cancel wins over
  // Finish later.
  if (model.phase() != ServerPickerModel::Phase::cards) return Left::back;
  if (model.offersCancel()) return Left::cancel;
  if (model.allowFinishLater()) return Left::finishLater;
  return Left::none;
}

const char* ServerPickerFooterModel::leftTitle(Left left) {
  switch (left) {
    case Left::back: return "Back";
    case Left::cancel: return "Cancel";
    case Left::finishLater: return "Finish later";
    case Left::none: break;
  }
  return "";
}

void ServerPickerFooterModel::pressLeft(ServerPickerModel& model) {
  using Phase = ServerPickerModel::Phase;
  switch (left(model)) {
    // Back steps one screen: from manual entry to the list, and from the list to the cards.
    case Left::back: model.setPhase(model.phase() == Phase::manualEntry ? Phase::remoteList : Phase::cards); break;
    case Left::cancel: model.cancel(); break;
    case Left::finishLater: model.commitFinishLater(); break;
    case Left::none: break;
  }
}

const char* ServerPickerFooterModel::forwardTitle(const ServerPickerModel& model) {
  return model.phase() == ServerPickerModel::Phase::manualEntry ? "Connect" : "Next \u2192";
}

std::shared_ptr<ServerPickerEditing> ServerPickerEditing::create(AppState& appState, MainLoop& loop,
                                                                 bool allowFinishLater, bool offersCancel,
                                                                 std::function<void()> onComplete) {
  auto model = ServerPickerModel::create(appState, allowFinishLater, offersCancel,
                                         [&appState] { appState.modelDownloader().start(); });
  std::shared_ptr<ServerPickerEditing> self(new ServerPickerEditing(std::move(model), loop, std::move(onComplete)));
  std::weak_ptr<ServerPickerEditing> weak = self;
  self->observer_ = self->model_->observe([weak] {
    auto s = weak.lock();
    // This coalesces like ServerStepScreen::changed(): one check per loop turn.
    if (!s || s->turnQueued_) return;
    // Told before the change: look one turn later.
    s->turnQueued_ = true;
    s->loop_.post([weak] {
      if (auto s2 = weak.lock()) s2->check();
    });
  });
  return self;
}

ServerPickerEditing::ServerPickerEditing(std::shared_ptr<ServerPickerModel> model, MainLoop& loop,
                                         std::function<void()> onComplete)
    : model_(std::move(model)),
      loop_(loop),
      onComplete_(std::move(onComplete)),
      seenCommit_(model_->commitTick()),
      seenCancel_(model_->cancelTick()) {}

ServerPickerEditing::~ServerPickerEditing() { model_->removeObserver(observer_); }

void ServerPickerEditing::check() {
  turnQueued_ = false;
  // A move of either tick counts as an end; both are then recorded so the same end is not reported
  // twice.
  const bool ended = model_->commitTick() != seenCommit_ || model_->cancelTick() != seenCancel_;
  seenCommit_ = model_->commitTick();
  seenCancel_ = model_->cancelTick();
  if (ended && onComplete_) onComplete_();
}

}  // namespace hb::app
