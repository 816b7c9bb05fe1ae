/*
 * Implements the dialogue model for choosing where transcription happens. Every setter tells the
 * observers before it changes a field. advance() either moves from the cards to the list or
 * commits, and each commit writes the server mode through AppState::updateConfig and then
 * increments commitTick. Picking a discovered server goes through chooseServer, which asks the
 * trust store and then either commits or stores a question; each answer method clears that
 * question and calls chooseServer again. Pairing and the typed-address check run on the background
 * executor, hold the model weakly, and post their answers back to the main loop.
 */
#include "app/core/ui/server_picker_model.h"

#include <charconv>
#include <vector>

#include "app/core/dictation/transcriber.h"
#include "app/core/servers/pairing.h"
#include "app/core/servers/server_ranker.h"
#include "app/core/text/text.h"
#include "base/strings.h"

namespace hb::app {

// A value outside the three enumerators falls past the switch and reads as "cards".
const char* toString(ServerPickerModel::Phase phase) {
  switch (phase) {
    case ServerPickerModel::Phase::cards: return "cards";
    case ServerPickerModel::Phase::remoteList: return "remoteList";
    case ServerPickerModel::Phase::manualEntry: return "manualEntry";
  }
  return "cards";
}

// A value outside the four enumerators falls past the switch and reads as "idle".
const char* toString(ServerPickerModel::ProbeState::Case kase) {
  switch (kase) {
    case ServerPickerModel::ProbeState::Case::ok: return "ok";
    case ServerPickerModel::ProbeState::Case::idle: return "idle";
    case ServerPickerModel::ProbeState::Case::probing: return "probing";
    case ServerPickerModel::ProbeState::Case::failed: return "failed";
  }
  return "idle";
}

// The constructor is private, so std::make_shared cannot reach it; the pointer is built with new
// instead.
std::shared_ptr<ServerPickerModel> ServerPickerModel::create(AppState& appState, bool allowFinishLater,
                                                             bool offersCancel,
                                                             std::function<void()> startModelDownload) {
  return std::shared_ptr<ServerPickerModel>(
      new ServerPickerModel(appState, allowFinishLater, offersCancel, std::move(startModelDownload)));
}

ServerPickerModel::ServerPickerModel(AppState& appState, bool allowFinishLater, bool offersCancel,
                                     std::function<void()> startModelDownload)
    : appState_(appState),
      allowFinishLater_(allowFinishLater),
      offersCancel_(offersCancel),
      startModelDownload_(std::move(startModelDownload)) {}

ServerPickerModel::ObserverId ServerPickerModel::observe(std::function<void()> willChange) {
  ObserverId id = nextObserver_++;
  observers_[id] = std::move(willChange);
  return id;
}

void ServerPickerModel::removeObserver(ObserverId id) { observers_.erase(id); }

// The callbacks are copied before any is called, so an observer that adds or removes observers
// while it runs cannot disturb the loop over observers_. An observer removed during this round is
// still called once.
void ServerPickerModel::willChange() {
  std::vector<std::function<void()>> observers;
  for (const auto& [id, o] : observers_) observers.push_back(o);
  for (const auto& o : observers) o();
}

// Observers run before the assignment, so during the call they still read the old value.
void ServerPickerModel::setPhase(Phase p) {
  willChange();
  phase_ = p;
}

void ServerPickerModel::setCardSelection(CardChoice c) {
  willChange();
  cardSelection_ = c;
}

void ServerPickerModel::setListSelection(std::optional<std::string> id) {
  willChange();
  listSelection_ = std::move(id);
}

void ServerPickerModel::setManualHostPort(std::string text) {
  willChange();
  manualHostPort_ = std::move(text);
}

void ServerPickerModel::setManualProbe(ProbeState next) {
  willChange();
  manualProbe_ = std::move(next);
}

// The counter only ever grows; hosts notice the change by comparing it with the value they last
// saw.
void ServerPickerModel::cancel() {
  willChange();
  ++cancelTick_;
}

// A resolution already on the background executor cannot be stopped. Setting the flag makes its
// posted answer drop itself, while cancelling the timer stops a pending debounce or retry.
void ServerPickerModel::cancelProbe() {
  if (probeTask_) {
    probeTask_->cancelled = true;
    appState_.services().loop.cancel(probeTask_->timer);
  }
  probeTask_.reset();
}

// A configured discovered or manual remote gives network, and a configured local gives local.
// Anything else (unconfigured) is left to the ranker over the discovered remotes. With a trust
// store, only entries the store finds recommendable are eligible; without one, the ranker gets an
// empty predicate.
ServerPickerModel::CardChoice ServerPickerModel::initialCardSelection() {
  const ServerMode& mode = appState_.config().serverMode;
  if (mode.as<ServerMode::DiscoveredRemote>() || mode.as<ServerMode::ManualRemote>()) {
    return CardChoice::network;
  }
  if (mode.as<ServerMode::Local>()) return CardChoice::local;
  ServerRanker::Eligible eligible;
  if (TrustStore* trust = appState_.services().trust) {
    eligible = [trust](const MDNSBrowser::Entry& e) { return trust->recommendable(e); };
  }
  auto rec = ServerRanker::rank(appState_.discoveredServers().remotes(), appState_.hardwareProfile(), eligible);
  return rec.isRemote() ? CardChoice::network : CardChoice::local;
}

// On the manual screen only a successful check enables the button; idle, probing and failed all
// keep it off.
bool ServerPickerModel::canAdvance() const {
  switch (phase_) {
    case Phase::cards: return true;
    case Phase::remoteList: return listSelection_.has_value();
    case Phase::manualEntry: return manualProbe_.kase == ProbeState::Case::ok;
  }
  return false;
}

// The network card only moves on to the list, while the local card commits at once.
void ServerPickerModel::advance() {
  switch (phase_) {
    case Phase::cards:
      if (cardSelection_ == CardChoice::network) {
        setPhase(Phase::remoteList);
      } else {
        commitLocal();
      }
      return;
    case Phase::remoteList: commitSelectedRemote(); return;
    case Phase::manualEntry: commitManualIfReady(); return;
  }
}

// The configuration is saved before the download starts and before commitTick moves, so a host
// reacting to the tick sees the new mode. Only commitLocal passes true. The phase is left as it
// was.
void ServerPickerModel::commit(ServerMode mode, bool startDownload) {
  appState_.updateConfig([&](Config& c) { c.serverMode = std::move(mode); });
  if (startDownload && startModelDownload_) startModelDownload_();
  willChange();
  ++commitTick_;
}

void ServerPickerModel::commitLocal() { commit(ServerMode::local(), true); }

// If the selected id is no longer among the discovered remotes, nothing happens and the button
// stays.
void ServerPickerModel::commitSelectedRemote() {
  if (!listSelection_) return;
  for (const auto& e : appState_.discoveredServers().remotes()) {
    if (e.id() == *listSelection_) {
      chooseServer(e);
      return;
    }
  }
}

void ServerPickerModel::ask(std::optional<TrustQuestion> next) {
  willChange();
  question_ = std::move(next);
}

// Without a trust store the server is committed directly. With one, the verdict decides: a plain
// server not yet allowed or a changed key sets a question, noKey returns and leaves the question
// as it was, and a new key is pinned first. A pairing server over TLS with no stored token, or
// whose token lookup fails, is asked for a code.
void ServerPickerModel::chooseServer(const MDNSBrowser::Entry& server) {
  TrustStore* trust = appState_.services().trust;
  if (trust == nullptr) {
    commit(ServerMode::discoveredRemote(server.name, server.host, server.port), false);
    return;
  }
  using Kind = TrustQuestion::Kind;
  switch (trust->verdict(server)) {
    case TrustVerdict::plainUnconfirmed: ask(TrustQuestion{Kind::confirmPlain, server, {}, {}}); return;
    case TrustVerdict::keyChanged:
      ask(TrustQuestion{Kind::keyChanged, server, trust->pinnedKey(server.name).value_or(""), {}});
      return;
    case TrustVerdict::noKey: return;  // cannot be checked: never chosen
    case TrustVerdict::newKey:
      // Trust on first use: the key seen now is the one from now on.
      if (!trust->pin(server.name, *server.pk).ok()) return;
      break;
    case TrustVerdict::pinned:
    case TrustVerdict::plainAllowed: break;
  }
  if (server.pairing && server.tls) {
    auto token = trust->token(server.name);
    if (!token.ok() || !token->has_value()) {
      ask(TrustQuestion{Kind::pairingCode, server, {}, {}});
      return;
    }
  }
  ask(std::nullopt);
  commit(ServerMode::discoveredRemote(server.name, server.host, server.port), false);
}

// The server is copied before ask(std::nullopt) destroys the question that holds it. After
// allowPlain succeeds, the choice runs through chooseServer again, which may still ask for a
// pairing code.
void ServerPickerModel::answerPlain(bool allow) {
  if (!question_ || question_->kind != TrustQuestion::Kind::confirmPlain) return;
  const MDNSBrowser::Entry server = question_->server;
  ask(std::nullopt);
  if (!allow || appState_.services().trust == nullptr) return;
  if (!appState_.services().trust->allowPlain(server.name).ok()) return;
  chooseServer(server);
}

// forget's result is ignored; the new key is pinned only when the entry carries one.
void ServerPickerModel::answerKeyChanged(bool trustNewKey) {
  if (!question_ || question_->kind != TrustQuestion::Kind::keyChanged) return;
  const MDNSBrowser::Entry server = question_->server;
  ask(std::nullopt);
  TrustStore* trust = appState_.services().trust;
  if (!trustNewKey || trust == nullptr) return;
  // A new key is a new server: the old token and allowance go with the old key.
  (void)trust->forget(server.name);
  if (server.pk) (void)trust->pin(server.name, *server.pk);
  chooseServer(server);
}

void ServerPickerModel::cancelPairing() {
  if (question_ && question_->kind == TrustQuestion::Kind::pairingCode) ask(std::nullopt);
}

// pairingUnderWay_ turns away a second code while one is being sent. The task copies the server,
// the code and the client name, and refers to http and the loop, which belong to AppState and
// outlive the model.
void ServerPickerModel::submitPairingCode(const std::string& code) {
  if (!question_ || question_->kind != TrustQuestion::Kind::pairingCode || pairingUnderWay_) return;
  TrustStore* trust = appState_.services().trust;
  if (trust == nullptr) return;
  willChange();
  pairingUnderWay_ = true;
  const MDNSBrowser::Entry server = question_->server;
  auto& services = appState_.services();
  services.background.submit([weak = weak_from_this(), &http = services.http, &loop = services.loop, trust, server,
                              code, client = clientName_] {
    Status paired = Pairing::pair(http, *trust, server, code, client);
    loop.post([weak, server, paired] {
      auto self = weak.lock();
      if (!self) return;
      self->willChange();
      self->pairingUnderWay_ = false;
      if (!paired.ok()) {
        // The question is rebuilt with the error message as its problem, so the view asks again
        // and shows why.
        self->question_ = TrustQuestion{TrustQuestion::Kind::pairingCode, server, {}, paired.error().message()};
        return;
      }
      // On success the choice runs through chooseServer again, which now finds the stored token.
      self->chooseServer(server);
    });
  });
}

// The text is parsed again here, and a text that no longer parses commits nothing.
void ServerPickerModel::commitManualIfReady() {
  if (manualProbe_.kase != ProbeState::Case::ok) return;
  auto parsed = parsedManual();
  if (!parsed) return;
  commit(ServerMode::manualRemote(parsed->host, parsed->port, parsed->scheme), false);
}

void ServerPickerModel::commitFinishLater() { commit(ServerMode::unconfigured(), false); }

void ServerPickerModel::onManualEntryAppear() {
  if (manualHostPort_.empty()) {
    if (const auto* m = appState_.config().serverMode.as<ServerMode::ManualRemote>()) {
      std::string text = (m->scheme.empty() || m->scheme == "http") ? m->host : m->scheme + "://" + m->host;
      setManualHostPort(text + ":" + std::to_string(m->port));
    }
  }
  scheduleProbe();
}

// Any earlier check is cancelled first. Text that does not parse, such as "box" with no colon,
// sets idle and starts no timer.
void ServerPickerModel::scheduleProbe() {
  if (probeTask_) {
    probeTask_->cancelled = true;
    appState_.services().loop.cancel(probeTask_->timer);
  }
  auto parsed = parsedManual();
  if (!parsed) {
    setManualProbe(ProbeState::idle());
    return;
  }
  auto task = std::make_shared<ProbeTask>();
  probeTask_ = task;
  std::string url = parsed->scheme + "://" + parsed->host + ":" + std::to_string(parsed->port);
  std::weak_ptr<ServerPickerModel> weak = weak_from_this();
  task->timer = appState_.services().loop.postAfter(kProbeDebounce, [weak, task, url] {
    if (auto self = weak.lock()) self->attempt(task, url);
  });
}

// By value on purpose: the callers' copies live in a timer closure, and an
// observer that setManualProbe() notifies may cancel that timer mid-call.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void ServerPickerModel::attempt(std::shared_ptr<ProbeTask> task, std::string url) {
  // The same task object runs through the debounce, every attempt and every retry. Its timer field
  // is replaced with the retry timer, so cancelling the task always reaches the pending step.
  if (task->cancelled) return;
  setManualProbe(ProbeState::probing());
  const AppState::Services& s = appState_.services();
  std::weak_ptr<ServerPickerModel> weak = weak_from_this();
  MainLoop& loop = s.loop;
  HttpClient& http = s.http;
  s.background.submit([weak, task, url, &loop, &http] {
    auto server = Transcriber::resolveServer(http, url, kProbeTimeout);
    loop.post([weak, task, url, server] {
      auto self = weak.lock();
      // The flag is checked again here because the text may have changed while the resolution ran.
      if (!self || task->cancelled) return;
      if (server) {
        self->setManualProbe(ProbeState::ok(server->model));
        return;
      }
      self->setManualProbe(ProbeState::failed());
      // The state stays failed until the retry sets it to probing again.
      task->timer = self->appState_.services().loop.postAfter(kProbeRetry, [weak, task, url] {
        if (auto again = weak.lock()) again->attempt(task, url);
      });
    });
  });
}

std::optional<ServerPickerModel::ManualAddress> ServerPickerModel::parseManual(std::string_view text) {
  std::string_view rest = trimWhitespaceAndNewlines(text);
  std::string scheme = "http";
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    std::string given = toLower(trimWhitespaceAndNewlines(rest.substr(0, sep)));
    if (!given.empty()) scheme = std::move(given);
    rest = rest.substr(sep + 3);
  }
  for (char cut : {'/', '?', '#'}) {
    if (auto at = rest.find(cut); at != std::string_view::npos) rest = rest.substr(0, at);
  }
  rest = trimWhitespaceAndNewlines(rest);
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = trimWhitespaceAndNewlines(rest.substr(0, colon));
  std::string_view portText = trimWhitespaceAndNewlines(rest.substr(colon + 1));
  if (host.empty() || portText.empty()) return std::nullopt;
  // from_chars takes a leading "-" but not "+".
  if (portText.size() > 1 && portText[0] == '+' && portText[1] != '-' && portText[1] != '+') {
    portText.remove_prefix(1);
  }
  std::int64_t port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The number must use the whole text, so "80x" fails.
  if (ec != std::errc() || end != portText.data() + portText.size()) return std::nullopt;
  if (port < 1 || port > 65535) return std::nullopt;
  return ManualAddress{std::move(scheme), std::string(host), port};
}

}  // namespace hb::app
