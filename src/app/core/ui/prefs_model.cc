/*
 * Backs the preferences window. create() puts the model in a shared_ptr, then start() subscribes
 * to configuration and microphone changes through weak pointers, so late callbacks do nothing.
 * show(), selectTab() and hidden() note what was visible, and panesChanged() acts on the
 * difference: it runs or stops the server pane's refresh timer and probe loop, reloads hotkey
 * specs, loads or saves the vocabulary, rereads the login item, and runs the audio meter. Setters
 * write through updateConfig and call changed(), which reaches the view through onChange. Probes
 * run on the background service and post their answer to the main loop.
 */
#include "app/core/ui/prefs_model.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <utility>

#include "app/core/dictation/transcriber.h"
#include "app/core/dictation/vocabulary.h"
#include "app/core/servers/server_endpoint.h"
#include "app/core/servers/trusted_channel.h"
#include "app/core/settings/launch_at_login.h"
#include "app/core/ui/languages.h"
#include "base/files.h"
#include "base/key_fingerprint.h"

namespace hb::app {

namespace {

constexpr std::array<PrefsTabInfo, 5> kTabs{{
    {PrefsTab::server, "server", "Server", "server.rack"},
    {PrefsTab::hotkey, "hotkey", "Hotkey", "keyboard"},
    {PrefsTab::audio, "audio", "Audio", "mic"},
    {PrefsTab::text, "text", "Text", "text.alignleft"},
    {PrefsTab::general, "general", "General", "gearshape"},
}};

// Labels for the history retention choices, in menu order.
constexpr std::array<PrefsModel::RetentionItem, 3> kRetentions{{
    {HistoryRetention::keep, "Keep the newest 500"},
    {HistoryRetention::day, "Keep for 1 day"},
    {HistoryRetention::none, "Keep none"},
}};

// Ties the "500" in the label to the history's cap, so changing the cap stops the build until the
// label follows.
static_assert(HistoryFile::kMaxEntries == 500, "the retention list names the history's cap");

}  // namespace

const std::array<PrefsTabInfo, 5>& prefsTabs() { return kTabs; }

// Linear search of five entries; a tab missing from the table gets the first entry, the server
// tab.
const PrefsTabInfo& prefsTabInfo(PrefsTab tab) {
  for (const auto& t : kTabs) {
    if (t.tab == tab) return t;
  }
  return kTabs[0];
}

// One run of the probe loop; a cancelled run ignores the answer in flight and
// schedules nothing more.
struct PrefsModel::Probe {
  // Set by stopProbes. Posted callbacks still hold this Probe after the model drops it, and they
  // check the flag.
  bool cancelled = false;
  // 0 when no retry is pending.
  TimerId timer = 0;
};

// The loudest sample since the meter's last period, written by the capture
// thread and taken by the main loop.
struct PrefsModel::Meter {
  // Atomic because the tap writes it off the main loop while a main-loop timer reads and resets
  // it.
  std::atomic<float> peak{0};
};

// start() needs weak_from_this(), which works only once a shared_ptr owns the object, so it cannot
// run in the constructor.
std::shared_ptr<PrefsModel> PrefsModel::create(Env env) {
  std::shared_ptr<PrefsModel> made(new PrefsModel(std::move(env)));
  made->start();
  return made;
}

PrefsModel::PrefsModel(Env env) : env_(std::move(env)) {}

void PrefsModel::start() {
  launchAtLogin_ = loginItemEnabled();
  std::weak_ptr<PrefsModel> weak = weak_from_this();
  configObserver_ = env_.app.observeConfig([weak](const Config& next) {
    auto self = weak.lock();
    if (!self) return;
    // Observers hear of a change before it is published. What the old
    // server answered no longer counts, at once; the probes restart a turn
    // later, when the new choice is in place to be read.
    const bool modeChanged = !(next.serverMode == self->env_.app.config().serverMode);
    // Clearing right away also cancels the running probe, so an answer from the old server that
    // lands before the posted turn is dropped.
    if (modeChanged) {
      self->remoteReachable_.reset();
      self->stopProbes();
    }
    self->env_.loop.post([weak] {
      auto me = weak.lock();
      if (!me) return;
      // Restarts probes only if the server pane is showing and none run. When the mode did not
      // change, the running loop simply goes on.
      if (me->serverPaneShown() && !me->probe_) me->startProbes();
      me->changed();
    });
  });
  if (MicrophoneChoice* mics = env_.app.microphones()) {
    micObserver_ = mics->observe([weak] {
      auto self = weak.lock();
      if (!self) return;
      // A plugged or unplugged source may change what the meter should hear.
      if (self->metering() && self->sourceForMeter() != self->meterSource_) {
        self->stopMeter();
        self->startMeter();
      }
      self->changed();
    });
  }
}

PrefsModel::~PrefsModel() {
  env_.app.removeConfigObserver(configObserver_);
  // What was typed last is kept, even when the program quits within the pause.
  saveVocabulary();
  // A zero id means no observer was registered, because there was no microphone service at start.
  if (MicrophoneChoice* mics = env_.app.microphones(); mics && micObserver_ != 0) mics->removeObserver(micObserver_);
  if (refreshTimer_ != 0) env_.loop.cancel(refreshTimer_);
  stopProbes();
  stopMeter();
}

void PrefsModel::changed() {
  if (onChange) onChange();
}

// --- The window.

void PrefsModel::show(std::optional<PrefsTab> tab) {
  // Records the per-pane states before the change, so panesChanged() acts only on transitions.
  const bool s = serverPaneShown(), h = visible_ && tab_ == PrefsTab::hotkey, t = textPaneShown(),
             g = visible_ && tab_ == PrefsTab::general;
  if (tab) tab_ = *tab;
  visible_ = true;
  panesChanged(s, h, t, g);
}

void PrefsModel::selectTab(PrefsTab tab) {
  // Reselecting the current tab does nothing, so the hotkey specs are not reloaded under the user.
  if (tab == tab_) return;
  const bool s = serverPaneShown(), h = visible_ && tab_ == PrefsTab::hotkey, t = textPaneShown(),
             g = visible_ && tab_ == PrefsTab::general;
  tab_ = tab;
  panesChanged(s, h, t, g);
}

void PrefsModel::hidden() {
  if (!visible_) return;
  // visible_ is true here, so the tab alone tells which pane was showing.
  const bool s = serverPaneShown(), h = tab_ == PrefsTab::hotkey, t = textPaneShown(), g = tab_ == PrefsTab::general;
  visible_ = false;
  panesChanged(s, h, t, g);
}

void PrefsModel::panesChanged(bool serverWas, bool hotkeyWas, bool textWas, bool generalWas) {
  if (serverWas && !serverPaneShown()) serverDisappear();
  if (!serverWas && serverPaneShown()) serverAppear();
  // The pane's copies are refreshed from the configuration each time the hotkey pane appears.
  if (!hotkeyWas && visible_ && tab_ == PrefsTab::hotkey) {
    const Config& c = env_.app.config();
    holdSpec_ = c.hotkey;
    toggleSpec_ = c.toggleHotkey;
    pasteLastSpec_ = c.pasteLastHotkey;
    undoSpec_ = c.undoHotkey;
  }
  // Leaving the text pane saves pending typing at once instead of waiting out the delay.
  if (textWas && !textPaneShown()) saveVocabulary();
  if (!textWas && textPaneShown()) vocabulary_ = env_.app.config().vocabulary;
  // The session's record may have changed since the pane last showed (an
  // uninstall, the desktop's own settings): show what it holds now.
  if (!generalWas && visible_ && tab_ == PrefsTab::general) launchAtLogin_ = loginItemEnabled();
  // Runs after visibility settles, so the meter follows the audio pane.
  syncMeter();
  changed();
}

// --- Server pane.

void PrefsModel::serverAppear() {
  // Cancels an earlier timer so repeated appearances never stack timers.
  if (refreshTimer_ != 0) env_.loop.cancel(refreshTimer_);
  std::weak_ptr<PrefsModel> weak = weak_from_this();
  refreshTimer_ = env_.loop.every(kRefreshPeriod, [weak] {
    if (auto self = weak.lock()) {
      // Each refresh period bumps tick_ and redraws the view.
      ++self->tick_;
      self->changed();
    }
  });
  startProbes();
}

void PrefsModel::serverDisappear() {
  if (refreshTimer_ != 0) env_.loop.cancel(refreshTimer_);
  refreshTimer_ = 0;
  stopProbes();
}

void PrefsModel::stopProbes() {
  if (!probe_) return;
  // Flags the run before dropping it, because callbacks already posted keep their own reference.
  probe_->cancelled = true;
  if (probe_->timer != 0) env_.loop.cancel(probe_->timer);
  probe_.reset();
}

void PrefsModel::startProbes() {
  // Only one probe run exists at a time.
  stopProbes();
  probe_ = std::make_shared<Probe>();
  probeOnce(probe_);
}

void PrefsModel::probeOnce(const std::shared_ptr<Probe>& probe) {
  // The retry that led here has fired, so there is nothing left to cancel.
  probe->timer = 0;
  const ServerMode mode = env_.app.config().serverMode;
  // No remote server to ask: reachability becomes unknown, but the loop keeps polling at
  // kProbeInterval.
  if (mode.as<ServerMode::Unconfigured>() || mode.as<ServerMode::Local>()) {
    remoteReachable_.reset();
    probeAgainLater(probe);
    return;
  }
  auto url = ServerEndpoint::baseURL(mode, env_.app.services().endpointFilePath);
  // A discovered server with a pinned key answers over TLS, checked by the pin.
  std::string pin;
  TrustStore* trust = env_.app.services().trust;
  // With a pinned key the URL is rebuilt as https. Host and port come from the last discovered
  // entry with the same instance name, or from the stored mode if it is no longer listed.
  if (const auto* d = mode.as<ServerMode::DiscoveredRemote>(); d != nullptr && trust != nullptr) {
    if (auto pinned = trust->pinnedKey(d->instance)) {
      pin = *pinned;
      std::string host = d->host;
      std::int64_t port = d->port;
      for (const auto& e : env_.app.discoveredServers().remotes()) {
        if (e.name == d->instance) {
          host = e.host;
          port = e.port;
        }
      }
      url = "https://" + host + ":" + std::to_string(port);
    }
  }
  // No address at all counts as unreachable, and the loop retries later.
  if (!url) {
    remoteReachable_ = false;
    changed();
    probeAgainLater(probe);
    return;
  }
  std::weak_ptr<PrefsModel> weak = weak_from_this();
  MainLoop& loop = env_.loop;
  HttpClient& http = env_.app.services().http;
  // The probe runs off the main loop, capturing the loop and HTTP client by reference and the
  // model only weakly. Its result is posted back to the main loop.
  env_.app.services().background.submit([weak, probe, url = *url, pin, &loop, &http] {
    TrustedChannel channel(http, pin, std::nullopt);
    const bool ok = Transcriber::resolveServer(channel, url, kProbeTimeout).has_value();
    loop.post([weak, probe, ok] {
      auto self = weak.lock();
      // A cancelled run or a gone model drops the answer. Otherwise the next probe is scheduled
      // only after this one answers, so requests never overlap.
      if (!self || probe->cancelled) return;
      self->remoteReachable_ = ok;
      self->changed();
      self->probeAgainLater(probe);
    });
  });
}

void PrefsModel::probeAgainLater(const std::shared_ptr<Probe>& probe) {
  std::weak_ptr<PrefsModel> weak = weak_from_this();
  // The handle is kept so stopProbes() can cancel a pending retry.
  probe->timer = env_.loop.postAfter(kProbeInterval, [weak, probe] {
    auto self = weak.lock();
    if (!self || probe->cancelled) return;
    self->probeOnce(probe);
  });
}

bool PrefsModel::showsPicker() const {
  return editing_ || env_.app.config().serverMode.as<ServerMode::Unconfigured>() != nullptr;
}

bool PrefsModel::pickerOffersCancel() const {
  // No cancel while unconfigured, since there is no earlier choice to return to.
  return env_.app.config().serverMode.as<ServerMode::Unconfigured>() == nullptr;
}

void PrefsModel::change() {
  editing_ = true;
  changed();
}

void PrefsModel::pickerCompleted() {
  editing_ = false;
  ++pickerId_;
  changed();
}

std::string PrefsModel::manualAddress(const std::string& host, std::int64_t port, const std::string& scheme) {
  std::string text = (scheme.empty() || scheme == "http") ? host : scheme + "://" + host;
  return text + ":" + std::to_string(port);
}

bool PrefsModel::modelPresent() const {
  // An injected check, when set, replaces the file test.
  if (env_.modelPresent) return env_.modelPresent();
  const auto& downloader = env_.app.modelDownloader();
  // An empty models folder means no model, whatever activePath() holds.
  return !downloader.modelsFolder().empty() && isRegularFile(downloader.activePath());
}

std::string PrefsModel::localTitle(bool modelPresent, const ModelDownloader::State& download,
                                   std::optional<double> progress, ServiceStatus daemon,
                                   const std::optional<std::string>& address) {
  // While the model is missing, the title follows the downloader.
  if (!modelPresent) {
    using Case = ModelDownloader::State::Case;
    switch (download.kase) {
      case Case::idle:
      case Case::ready: return "Preparing model\u2026";
      case Case::downloading: {
        if (!progress) return "Downloading model\u2026";
        char buf[64];
        // Example: a progress of 0.37 prints "Downloading model: 37%".
        std::snprintf(buf, sizeof buf, "Downloading model: %.0f%%", *progress * 100.0);
        return buf;
      }
      case Case::paused: return "Model download paused";
      case Case::failed: return "Model download failed";
    }
  }
  // With the model present, the title follows the daemon. An enabled daemon that has no endpoint
  // address yet still reads as starting.
  switch (daemon) {
    case ServiceStatus::notRegistered:
    case ServiceStatus::notFound: return kStartingServer;
    case ServiceStatus::enabled: return address ? kReady : kStartingServer;
    case ServiceStatus::requiresApproval: return kAwaitingApproval;
  }
  return kStartingServer;
}

std::string PrefsModel::localDetails(bool modelPresent, ServiceStatus daemon,
                                     const std::optional<std::string>& address) {
  // The address is shown only when the model, the daemon and the endpoint are all ready.
  if (modelPresent && daemon == ServiceStatus::enabled && address) {
    return std::string(kOnThisComputer) + " (" + *address + ")";
  }
  return kOnThisComputer;
}

PrefsModel::Hero PrefsModel::hero() const {
  const ServerMode& mode = env_.app.config().serverMode;
  if (mode.as<ServerMode::Local>()) {
    const bool present = modelPresent();
    const ServiceStatus daemon = env_.app.daemon().status();
    const auto address = EndpointFile::readDisplay(env_.app.services().endpointFilePath);
    const auto& downloader = env_.app.modelDownloader();
    return {"desktopcomputer", localTitle(present, downloader.state(), downloader.progress(), daemon, address),
            localDetails(present, daemon, address)};
  }
  std::string name;
  if (const auto* d = mode.as<ServerMode::DiscoveredRemote>()) name = d->instance;
  if (const auto* m = mode.as<ServerMode::ManualRemote>()) name = manualAddress(m->host, m->port, m->scheme);
  // An unconfigured mode yields an empty hero, before any key lookup.
  if (mode.as<ServerMode::Unconfigured>()) return {};
  // What the user can compare with `hushbeacon key --show` on the server.
  std::string key;
  // Adds a short fingerprint of a pinned key, or "not encrypted" when plain traffic is allowed,
  // and nothing otherwise.
  if (const auto* d = mode.as<ServerMode::DiscoveredRemote>(); d != nullptr && env_.app.services().trust != nullptr) {
    TrustStore& trust = *env_.app.services().trust;
    if (auto pinned = trust.pinnedKey(d->instance)) {
      key = " \u00b7 key " + shortFingerprint(*pinned);
    } else if (trust.plainAllowed(d->instance)) {
      key = " \u00b7 not encrypted";
    }
  }
  // "Ready" also while the first probe has not answered: only a failed probe says otherwise.
  const bool down = remoteReachable_ == false;
  return {"network", down ? kNotConnected : kReady, (down ? "Attempting to reach " : "Connected to ") + name + key};
}

bool PrefsModel::showsApprovalRow() const {
  return env_.app.config().serverMode.as<ServerMode::Local>() &&
         env_.app.daemon().status() == ServiceStatus::requiresApproval;
}

void PrefsModel::approve() {
  if (env_.approve) env_.approve();
}

bool PrefsModel::showsModelChoice() const {
  return env_.app.config().serverMode.as<ServerMode::Local>() != nullptr && modelPresent();
}

void PrefsModel::chooseModel(const std::string& name) {
  hb::app::chooseModel(env_.app, name);
  changed();
}

// --- Hotkey pane.

void PrefsModel::setHoldSpec(const std::string& spec) {
  // The pane's copy is compared and updated first. An unchanged spec writes nothing to the
  // configuration.
  if (spec == holdSpec_) return;
  holdSpec_ = spec;
  env_.app.updateConfig([spec](Config& c) { c.hotkey = spec; });
  changed();
}

void PrefsModel::setToggleSpec(const std::string& spec) {
  if (spec == toggleSpec_) return;
  toggleSpec_ = spec;
  env_.app.updateConfig([spec](Config& c) { c.toggleHotkey = spec; });
  changed();
}

void PrefsModel::setPasteLastSpec(const std::string& spec) {
  if (spec == pasteLastSpec_) return;
  pasteLastSpec_ = spec;
  env_.app.updateConfig([spec](Config& c) { c.pasteLastHotkey = spec; });
  changed();
}

void PrefsModel::setUndoSpec(const std::string& spec) {
  if (spec == undoSpec_) return;
  undoSpec_ = spec;
  env_.app.updateConfig([spec](Config& c) { c.undoHotkey = spec; });
  changed();
}

// --- Audio pane.

std::vector<PrefsModel::MicrophoneItem> PrefsModel::microphoneItems() const {
  // The first item, with an empty name, is the system default.
  std::vector<MicrophoneItem> items{{"", kSystemDefault}};
  MicrophoneChoice* mics = env_.app.microphones();
  const std::string& chosen = env_.app.config().microphone;
  if (!mics) {
    // With no microphone service, a stored choice is listed under its own name.
    if (!chosen.empty()) items.push_back({chosen, chosen});
    return items;
  }
  if (const auto d = mics->defaultMicrophone()) items[0].label += " (" + d->description + ")";
  bool listed = chosen.empty();
  for (const Microphone& m : mics->microphones()) {
    items.push_back({m.name, m.description.empty() ? m.name : m.description});
    // An empty choice counts as listed, because it is the default item.
    listed = listed || m.name == chosen;
  }
  // The stored choice stays visible, and chosen, while it is unplugged.
  if (!listed) {
    // The "not connected" suffix is added only when the device list is known.
    items.push_back({chosen, mics->descriptionOf(chosen) + (mics->known() ? kMicNotConnected : "")});
  }
  return items;
}

std::size_t PrefsModel::selectedMicrophone() const {
  const auto items = microphoneItems();
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Falls back to index 0, the default item, when nothing matches.
    if (items[i].name == env_.app.config().microphone) return i;
  }
  return 0;
}

void PrefsModel::chooseMicrophone(const std::string& name) {
  if (name == env_.app.config().microphone) return;
  env_.app.updateConfig([name](Config& c) { c.microphone = name; });
  // The meter follows on the next turn, when the new choice is in force
  // (the configuration observer's turn calls changed(); the meter is moved here).
  std::weak_ptr<PrefsModel> weak = weak_from_this();
  // Posted so that sourceForMeter() reads the new choice once it is in force.
  env_.loop.post([weak] {
    auto self = weak.lock();
    if (self && self->metering() && self->sourceForMeter() != self->meterSource_) {
      self->stopMeter();
      self->startMeter();
      self->changed();
    }
  });
  changed();
}

void PrefsModel::setSoundCues(bool on) {
  if (on == soundCues()) return;
  env_.app.updateConfig([on](Config& c) { c.soundCues = on; });
  changed();
}

// Maps a peak amplitude onto 0..1 over -60..0 dB. For example, 1.0 gives 0 dB and 1.0, 0.1 gives
// -20 dB and about 0.67, and 0.001 or less gives 0. Zero, negative and NaN peaks give 0.
double PrefsModel::levelFraction(float peak) {
  constexpr double kFloorDb = -60;
  if (!(peak > 0)) return 0;
  const double db = 20 * std::log10(static_cast<double>(peak));
  return std::clamp((db - kFloorDb) / -kFloorDb, 0.0, 1.0);
}

std::string PrefsModel::sourceForMeter() const {
  const std::string& chosen = env_.app.config().microphone;
  MicrophoneChoice* mics = env_.app.microphones();
  // What a recording would hear now: the default while the choice is unplugged.
  if (mics && mics->known() && !chosen.empty() && !mics->present(chosen)) return {};
  return chosen;
}

void PrefsModel::syncMeter() {
  if (audioPaneShown() && !metering()) startMeter();
  if (!audioPaneShown() && metering()) stopMeter();
  // The error is kept only while the audio pane shows.
  if (!audioPaneShown()) meterError_.reset();
}

void PrefsModel::startMeter() {
  // Without a meter in the environment, metering is skipped silently.
  if (!env_.meter) return;
  auto meter = std::make_shared<Meter>();
  meterSource_ = sourceForMeter();
  env_.meter->setSource(meterSource_);
  env_.meter->installTap(1024, [meter](const AudioBuffer& buffer) {
    float loudest = 0;
    for (float v : buffer.samples) loudest = std::max(loudest, std::abs(v));
    float seen = meter->peak.load();
    // Raises the shared peak without a lock. A failed exchange reloads seen, so the loop ends once
    // the stored peak is at least loudest.
    while (loudest > seen && !meter->peak.compare_exchange_weak(seen, loudest)) {
    }
  });
  // On failure the tap is removed and the message kept for the pane. meter_ stays empty, so no
  // timer starts.
  if (Status started = env_.meter->start(); !started.ok()) {
    env_.meter->removeTap();
    meterError_ = started.error().message();
    return;
  }
  meterError_.reset();
  meter_ = meter;
  std::weak_ptr<PrefsModel> weak = weak_from_this();
  meterTimer_ = env_.loop.every(kMeterPeriod, [weak] {
    auto self = weak.lock();
    if (!self || !self->meter_) return;
    // exchange(0) takes this period's peak and resets it for the next one.
    const double now = levelFraction(self->meter_->peak.exchange(0));
    // Rises at once, falls gently, as level meters do.
    self->level_ = std::max(now, self->level_ - 0.05);
    if (self->onLevel) self->onLevel();
  });
}

void PrefsModel::stopMeter() {
  if (meterTimer_ != 0) env_.loop.cancel(meterTimer_);
  meterTimer_ = 0;
  // Stops capture only if a start succeeded.
  if (meter_ && env_.meter) {
    env_.meter->removeTap();
    env_.meter->stop();
  }
  meter_.reset();
  level_ = 0;
}

// --- Text pane.

std::vector<PrefsModel::LanguageItem> PrefsModel::languageItems() const {
  std::vector<LanguageItem> items{{"", kAutomatic}};
  for (const Language& l : whisperLanguages()) items.push_back({std::string(l.code), std::string(l.endonym)});
  // A code of the file's that whisper does not know (written by hand, or by
  // a later whisper): shown as it is, so choosing nothing keeps it.
  const std::string& stored = env_.app.config().language;
  // Appended after the known languages, so a hand-written code stays selected.
  if (!stored.empty() && !findLanguage(stored)) items.push_back({stored, stored});
  return items;
}

std::size_t PrefsModel::selectedLanguage() const {
  const auto items = languageItems();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].code == env_.app.config().language) return i;
  }
  return 0;
}

void PrefsModel::chooseLanguage(const std::string& code) {
  if (code == env_.app.config().language) return;
  env_.app.updateConfig([code](Config& c) { c.language = code; });
  changed();
}

void PrefsModel::setVocabulary(const std::string& text) {
  if (text == vocabulary_) return;
  vocabulary_ = text;
  vocabularyTyped_ = true;
  // Each edit restarts the delay, so the text is saved only after a pause in typing.
  if (vocabularyTimer_ != 0) env_.loop.cancel(vocabularyTimer_);
  std::weak_ptr<PrefsModel> weak = weak_from_this();
  vocabularyTimer_ = env_.loop.postAfter(kVocabularyDelay, [weak] {
    if (auto self = weak.lock()) {
      // Cleared first so that saveVocabulary() does not cancel the timer that has already fired.
      self->vocabularyTimer_ = 0;
      self->saveVocabulary();
    }
  });
  changed();
}

void PrefsModel::saveVocabulary() {
  if (vocabularyTimer_ != 0) env_.loop.cancel(vocabularyTimer_);
  vocabularyTimer_ = 0;
  // Writes only if something was typed since the last save and the text differs from the
  // configuration.
  if (!vocabularyTyped_) return;
  vocabularyTyped_ = false;
  if (vocabulary_ == env_.app.config().vocabulary) return;
  env_.app.updateConfig([text = vocabulary_](Config& c) { c.vocabulary = text; });
}

std::optional<std::string> PrefsModel::vocabularyNote() const { return vocabularyNote(vocabulary_); }

std::optional<std::string> PrefsModel::vocabularyNote(std::string_view vocabulary) {
  const VocabularyPrompt prompt = vocabularyPrompt(vocabulary);
  if (!prompt.cut) return std::nullopt;
  char buf[160];
  // No whole entry fits, so only the start of the first entry is sent.
  if (prompt.entriesSent == 0) {
    std::snprintf(buf, sizeof buf,
                  "Too long: whisper reads about %zu characters, so only the start of the first "
                  "entry is sent.",
                  kMaxPromptChars);
  } else {
    std::snprintf(buf, sizeof buf,
                  "Too long: whisper reads about %zu characters, so only the first %zu of %zu "
                  "entries are sent.",
                  kMaxPromptChars, prompt.entriesSent, prompt.entries);
  }
  return std::string(buf);
}

const std::array<PrefsModel::RetentionItem, 3>& PrefsModel::retentionItems() { return kRetentions; }

void PrefsModel::setHistoryRetention(HistoryRetention retention) {
  if (retention == historyRetention()) return;
  env_.app.updateConfig([retention](Config& c) { c.historyRetention = retention; });
  changed();
}

void PrefsModel::openHistory() {
  if (env_.openHistory) env_.openHistory();
}

// --- General pane.

bool PrefsModel::loginItemEnabled() { return env_.loginItem.status() == ServiceStatus::enabled; }

void PrefsModel::setLaunchAtLogin(bool on) {
  launchAtLogin_ = on;
  // If setting fails, the switch snaps back to the session's actual state.
  if (!LaunchAtLogin::set(env_.loginItem, on)) launchAtLogin_ = loginItemEnabled();
  // The stored flag mirrors the session's record, not the switch.
  const bool enabled = loginItemEnabled();
  env_.app.updateConfig([enabled](Config& c) { c.launchAtLogin = enabled; });
  changed();
}

void PrefsModel::uninstall() {
  if (env_.requestUninstall) env_.requestUninstall();
}

}  // namespace hb::app
