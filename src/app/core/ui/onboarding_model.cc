/*
 * Drives the first-run wizard: a step index that is saved to the configuration after each move,
 * plus the polling and probing that run while the window is shown. create() connects the server
 * picker and the model downloader through weak, posted callbacks. appear() and disappear() start
 * and stop the permission poll, the network search and the microphone observer. setStep() starts
 * or stops the finishing step's speed poll and probe loop as that step is entered or left. Each
 * probe goes through computeReadiness, and a generation counter discards answers from a loop that
 * has already stopped.
 */
#include "app/core/ui/onboarding_model.h"

#include <cstdio>

#include "app/core/dictation/transcriber.h"
#include "app/core/servers/endpoint_file.h"
#include "app/core/text/text.h"
#include "app/core/ui/hotkey_display.h"
#include "base/files.h"

namespace hb::app {

namespace {

// Gives the log name of each readiness case; the trailing "?" covers a value outside the enum.
const char* caseName(DoneReadiness::Case c) {
  switch (c) {
    case DoneReadiness::Case::connecting: return "connecting";
    case DoneReadiness::Case::failed: return "failed";
    case DoneReadiness::Case::checking: return "checking";
    case DoneReadiness::Case::deferred: return "deferred";
    case DoneReadiness::Case::downloading: return "downloading";
    case DoneReadiness::Case::awaitingApproval: return "awaitingApproval";
    case DoneReadiness::Case::ready: return "ready";
  }
  return "?";
}

// Formats a speed multiple with one decimal and an "x", e.g. 2.0 becomes "2.0x".
std::string oneDecimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1fx", v);
  return buf;
}

}  // namespace

std::string describe(const DoneReadiness& r) {
  std::string s = caseName(r.kase);
  // Only the two cases that carry a message show it: failed("x") gives "failed(x)", while ready
  // gives plain "ready".
  if (r.kase == DoneReadiness::Case::connecting || r.kase == DoneReadiness::Case::failed) s += "(" + r.message + ")";
  return s;
}

std::shared_ptr<OnboardingModel> OnboardingModel::create(Env env) {
  std::shared_ptr<OnboardingModel> m(new OnboardingModel(std::move(env)));
  std::weak_ptr<OnboardingModel> weak = m;
  // The picker tells its observers before a change: look at commitTick one
  // turn later, when the change has been made.
  m->pickerObserver_ = m->serverModel_->observe([weak] {
    auto self = weak.lock();
    // commitCheckQueued_ folds every notification within one turn into a single posted check, so a
    // burst of picker changes calls checkCommit only once.
    if (!self || self->commitCheckQueued_) return;
    self->commitCheckQueued_ = true;
    // The posted task captures the weak pointer again, so it neither keeps the model alive nor
    // runs on a model that is gone.
    self->env_.loop.post([weak] {
      if (auto s = weak.lock()) {
        s->commitCheckQueued_ = false;
        s->checkCommit();
      }
    });
  });
  // Told before the download's state changes: redraw one turn later.
  m->downloadObserver_ = m->env_.appState.modelDownloader().observe([weak](const ModelDownloader::Snapshot&) {
    // Unlike the picker's, these notifications are not coalesced: each one posts its own redraw.
    if (auto self = weak.lock()) {
      self->env_.loop.post([weak] {
        if (auto s = weak.lock()) s->changed();
      });
    }
  });
  return m;
}

// Members are initialised in declaration order, so env_ is set before serverModel_ reads
// env_.appState. The picker's callback starts the model download. seenCommit_ takes the picker's
// current tick, so only a later commit moves the wizard on.
OnboardingModel::OnboardingModel(Env env)
    : env_(std::move(env)),
      serverModel_(ServerPickerModel::create(env_.appState, /*allowFinishLater=*/true, /*offersCancel=*/false,
                                             [&app = env_.appState] { app.modelDownloader().start(); })),
      seenCommit_(serverModel_->commitTick()),
      step_(clampStep(env_.appState.config().onboardingStep)),
      permissionStatus_(env_.permissions.current()) {
  // A saved step of Hotkeys never passes through setStep, so the hotkey fields are loaded here
  // instead.
  if (step_ == kHotkeys) loadHotkeys();
}

// Unhooks both observers first. Then, if the window is still shown, disappear() cancels the timers
// and stops the network search.
OnboardingModel::~OnboardingModel() {
  serverModel_->removeObserver(pickerObserver_);
  env_.appState.modelDownloader().removeObserver(downloadObserver_);
  if (shown_) disappear();
}

// Keeps the saved step in range: -3 gives 0, 9 gives 4, and 2 stays 2. The int64 value is narrowed
// only after these checks.
int OnboardingModel::clampStep(std::int64_t saved) {
  if (saved < 0) return 0;
  if (saved > kTotalSteps - 1) return kTotalSteps - 1;
  return static_cast<int>(saved);
}

void OnboardingModel::changed() {
  if (onChange) onChange();
}

void OnboardingModel::appear() {
  if (shown_) return;
  shown_ = true;
  // The permission poll first, then the network search, so servers turn up
  // while the wizard is open.
  if (permTimer_) env_.loop.cancel(*permTimer_);
  std::weak_ptr<OnboardingModel> weak = weak_from_this();
  // Any leftover poll is cancelled just above, so two permission timers never run side by side.
  permTimer_ = env_.loop.every(kPermPoll, [weak] {
    if (auto self = weak.lock()) self->pollPermissions();
  });
  (void)env_.appState.discoveredServers().start();
  // The microphone row names the source in use: redraw when the sources change.
  if (MicrophoneChoice* mics = env_.appState.microphones()) {
    // Without a microphone list there is nothing to observe, and micObserver_ stays empty for
    // disappear() to skip.
    micObserver_ = mics->observe([weak] {
      if (auto self = weak.lock()) self->changed();
    });
  }
  // Opening the window on the finishing step starts that step's loops here, because setStep()
  // starts them only while the window is shown.
  if (step_ == kFinish) finishAppeared();
}

void OnboardingModel::disappear() {
  if (!shown_) return;
  shown_ = false;
  if (permTimer_) env_.loop.cancel(*permTimer_);
  permTimer_.reset();
  env_.appState.discoveredServers().stop();
  // Both the list and a stored observer id are checked, since appear() may have found no
  // microphone list.
  if (MicrophoneChoice* mics = env_.appState.microphones(); mics && micObserver_) mics->removeObserver(*micObserver_);
  micObserver_.reset();
  if (step_ == kFinish) finishDisappeared();
}

void OnboardingModel::pollPermissions() {
  PermissionStatus now = env_.permissions.current();
  // Only a change of status redraws, so the one-second poll causes no repaints while nothing
  // changes.
  if (now == permissionStatus_) return;
  permissionStatus_ = now;
  changed();
}

bool OnboardingModel::canAdvance() const {
  switch (step_) {
    case kPermissions: return permissionStatus_.noneMissing();
    // Reads the saved hold hotkey rather than holdSpec_, and trims it, so a value of only spaces
    // keeps Next disabled. The toggle hotkey is not required.
    case kHotkeys: return !trimWhitespaceAndNewlines(env_.appState.config().hotkey).empty();
    case kFinish: return readiness_.final();
    // Welcome and Server always allow moving on; the Server step is also advanced by checkCommit
    // when the picker commits.
    default: return true;
  }
}

void OnboardingModel::forward() {
  if (!canAdvance()) return;
  if (step_ < kTotalSteps - 1) {
    setStep(step_ + 1);
    return;
  }
  // Completion is saved before onFinish runs, and step_ itself stays at Finish.
  env_.appState.updateConfig([](Config& c) { c.onboardingComplete = true; });
  if (env_.onFinish) env_.onFinish();
}

void OnboardingModel::back() {
  if (step_ >= 1) setStep(step_ - 1);
}

void OnboardingModel::setStep(int next) {
  if (next == step_) return;
  const int previous = step_;
  // Leaving Finish stops its speed poll and probe loop before the step changes. Entering Finish
  // starts them only while the window is shown; otherwise appear() starts them later.
  if (shown_ && previous == kFinish) finishDisappeared();
  step_ = next;
  // Every move is saved, including Back, so a restart resumes at this exact step.
  env_.appState.updateConfig([next](Config& c) { c.onboardingStep = next; });
  if (step_ == kHotkeys) loadHotkeys();
  if (shown_ && step_ == kFinish) finishAppeared();
  changed();
}

void OnboardingModel::checkCommit() {
  const std::int64_t tick = serverModel_->commitTick();
  // The tick moves only when the picker commits. A commit seen on any other step is recorded but
  // does not change the step.
  if (tick == seenCommit_) return;
  seenCommit_ = tick;
  if (step_ == kServer) setStep(kPermissions);
}

std::string OnboardingModel::microphoneHint() const {
  MicrophoneChoice* mics = env_.appState.microphones();
  // Shows generic text until a microphone list exists and knows its sources.
  if (!mics || !mics->known()) return "Capture your voice.";
  return "Capture your voice from " + mics->describeUse(env_.appState.config().microphone) + ".";
}

std::vector<OnboardingModel::PermissionRow> OnboardingModel::permissionRows() const {
  std::vector<PermissionRow> rows;
  for (Permission p : kAllPermissions) {
    PermissionRow r{p, std::string(permissionLabel(p)), {}, permissionStatus_.granted(p), permissionStatus_.offline(p),
                    {}};
    switch (p) {
      case Permission::microphone: r.hint = microphoneHint(); break;
      case Permission::inputMonitoring: r.hint = "Hear the global hotkey."; break;
      case Permission::accessibility: r.hint = "Synthesize " + Paster::chordName(env_.pasteChord) + " to paste."; break;
      case Permission::localNetwork: r.hint = "Discover transcription servers on your LAN."; break;
    }
    // When a permission is offline, the offline hint replaces its specific hint.
    if (r.offline) r.hint = kOfflineHint;
    // Granted takes precedence over offline, and offline over missing.
    r.symbol = r.granted ? kGrantedSymbol : r.offline ? kOfflineSymbol : kMissingSymbol;
    rows.push_back(std::move(r));
  }
  return rows;
}

void OnboardingModel::loadHotkeys() {
  // Runs on entering the Hotkeys step and at construction, so the fields show what was saved,
  // including changes made elsewhere in the meantime.
  holdSpec_ = env_.appState.config().hotkey;
  toggleSpec_ = env_.appState.config().toggleHotkey;
}

void OnboardingModel::setHoldSpec(const std::string& spec) {
  // An equal text is ignored, so setting the same combination again neither writes the config nor
  // redraws.
  if (spec == holdSpec_) return;
  holdSpec_ = spec;
  env_.appState.updateConfig([spec](Config& c) { c.hotkey = spec; });
  changed();
}

void OnboardingModel::setToggleSpec(const std::string& spec) {
  if (spec == toggleSpec_) return;
  toggleSpec_ = spec;
  env_.appState.updateConfig([spec](Config& c) { c.toggleHotkey = spec; });
  changed();
}

// --- The finishing step ---

void OnboardingModel::finishAppeared() {
  // Resets to checking so that the previous visit's answer is not shown while the first probe
  // runs.
  readiness_ = DoneReadiness::checking();
  std::weak_ptr<OnboardingModel> weak = weak_from_this();
  if (rtfTimer_) env_.loop.cancel(*rtfTimer_);
  // Redraws only when the speed read from the endpoint file differs from the last reading,
  // including when a reading appears or vanishes.
  rtfTimer_ = env_.loop.every(kRTFPoll, [weak] {
    auto self = weak.lock();
    if (!self) return;
    auto rtf = EndpointFile::readRTF(self->env_.appState.services().endpointFilePath);
    if (rtf == self->measuredRTF_) return;
    self->measuredRTF_ = rtf;
    self->changed();
  });
  // A fresh loop: answers of an earlier one are dropped by their generation.
  if (probeTimer_) env_.loop.cancel(*probeTimer_);
  probeTimer_.reset();
  ++probeGeneration_;
  probeRunning_ = true;
  probeOnce();
}

void OnboardingModel::finishDisappeared() {
  if (rtfTimer_) env_.loop.cancel(*rtfTimer_);
  rtfTimer_.reset();
  if (probeTimer_) env_.loop.cancel(*probeTimer_);
  probeTimer_.reset();
  // Bumping the generation leaves any probe in flight orphaned: its answer arrives later and is
  // dropped.
  ++probeGeneration_;
  probeRunning_ = false;
}

void OnboardingModel::probeOnce() {
  // The generation is captured at the start, so both the answer and the timer it schedules do
  // nothing if the loop was restarted or stopped in between.
  const std::uint64_t gen = probeGeneration_;
  std::weak_ptr<OnboardingModel> weak = weak_from_this();
  computeReadiness([weak, gen](const DoneReadiness& r) {
    auto self = weak.lock();
    if (!self || gen != self->probeGeneration_) return;  // the loop was cancelled meanwhile
    // Redraws only on a different answer, so repeated identical connecting answers during a slow
    // start cost nothing.
    if (r != self->readiness_) {
      self->readiness_ = r;
      self->changed();
    }
    if (r.final()) {
      self->probeRunning_ = false;
      return;
    }
    // The next probe is timed from this answer, not from the previous probe's start. A 3 s remote
    // timeout plus the 1.5 s pause therefore gives up to about 4.5 s between probes.
    self->probeTimer_ = self->env_.loop.postAfter(kProbePause, [weak, gen] {
      auto s = weak.lock();
      if (!s || gen != s->probeGeneration_) return;
      // The timer has fired, so its id is dropped before the next probe can store a new one.
      s->probeTimer_.reset();
      s->probeOnce();
    });
  });
}

void OnboardingModel::computeReadiness(std::function<void(DoneReadiness)> done) {
  const ServerMode& mode = env_.appState.config().serverMode;
  // An unconfigured server gives deferred at once, which ends the loop and enables Finish.
  if (mode.as<ServerMode::Unconfigured>()) return done(DoneReadiness::deferred());
  if (mode.as<ServerMode::Local>()) {
    // Local mode checks in order: the model file on disk, then the service's approval, then
    // whether the server answers. The first unmet stage becomes the answer.
    if (!isRegularFile(env_.appState.modelDownloader().activePath())) return done(DoneReadiness::downloading());
    const ServiceStatus status = env_.appState.daemon().status();
    if (status == ServiceStatus::requiresApproval) return done(DoneReadiness::awaitingApproval());
    if (status == ServiceStatus::enabled) {
      // Only an enabled service that has written its endpoint file is probed, with the 2 s local
      // timeout. Until then the server counts as still starting.
      if (auto hostPort = EndpointFile::read(env_.appState.services().endpointFilePath)) {
        return resolveLater("http://" + *hostPort, kLocalTimeout, DoneReadiness::connecting(kStarting),
                            std::move(done));
      }
    }
    return done(DoneReadiness::connecting(kStarting));
  }
  if (auto* d = mode.as<ServerMode::DiscoveredRemote>()) {
    const std::string hostPort = d->host + ":" + std::to_string(d->port);
    return resolveLater(
        "http://" + hostPort, kRemoteTimeout,
        DoneReadiness::failed(hostPort + " isn't responding. It may be offline or on a different network."),
        std::move(done));
  }
  if (auto* m = mode.as<ServerMode::ManualRemote>()) {
    const std::string hostPort = m->host + ":" + std::to_string(m->port);
    // A manual entry with no scheme defaults to http.
    const std::string scheme = m->scheme.empty() ? "http" : m->scheme;
    return resolveLater(scheme + "://" + hostPort, kRemoteTimeout,
                        DoneReadiness::failed(hostPort + " isn't responding."), std::move(done));
  }
  // Any other server mode is treated as deferred.
  done(DoneReadiness::deferred());
}

void OnboardingModel::resolveLater(std::string url, std::chrono::milliseconds timeout, DoneReadiness otherwise,
                                   std::function<void(DoneReadiness)> done) {
  // The worker task captures these by reference and does not capture the model at all, so a late
  // answer reaches only `done`.
  HttpClient& http = env_.appState.services().http;
  MainLoop& loop = env_.loop;
  // The check blocks for up to its time-out: it runs on the worker and only
  // its answer comes back to the main loop.
  env_.worker.submit([&http, &loop, url = std::move(url), timeout, otherwise = std::move(otherwise),
                      done = std::move(done)]() mutable {
    // Any value returned by resolveServer counts as reachable; its content is discarded.
    const bool resolved = Transcriber::resolveServer(http, url, timeout).has_value();
    loop.post([resolved, otherwise = std::move(otherwise), done = std::move(done)]() mutable {
      // A miss yields the caller's fallback: connecting(kStarting) for a local server, or
      // failed(...) for a remote one.
      done(resolved ? DoneReadiness::ready() : std::move(otherwise));
    });
  });
}

std::string OnboardingModel::invocationHint() const {
  const Config& c = env_.appState.config();
  // The hold hotkey comes first. The toggle hotkey is named only when no hold hotkey is set, and
  // entries of only whitespace count as unset.
  const std::string_view hold = trimWhitespaceAndNewlines(c.hotkey);
  // Key names as a PC keyboard labels them ("Ctrl+Alt+Space"), not glyphs.
  if (!hold.empty()) return "hold " + HotkeyDisplay::spoken(hold);
  const std::string_view toggle = trimWhitespaceAndNewlines(c.toggleHotkey);
  if (!toggle.empty()) return "press " + HotkeyDisplay::spoken(toggle);
  return "press your hotkey";
}

std::string OnboardingModel::tryItPrompt() const {
  // With no hotkey set this reads "Try it out! Click the box, then press your hotkey and speak."
  return "Try it out! Click the box, then " + invocationHint() + " and speak.";
}

std::optional<std::string> OnboardingModel::slowNote() const {
  const ServerMode& mode = env_.appState.config().serverMode;
  if (mode.as<ServerMode::Local>()) {
    // The negated comparisons also make a NaN reading yield nothing. The note shows for a speed
    // above 0 and below 1.5; e.g. 0.5 reads "about 2.0x the audio length".
    if (!measuredRTF_ || !(*measuredRTF_ < kSlowThreshold) || !(*measuredRTF_ > 0)) return std::nullopt;
    return "Your machine takes about " + oneDecimal(1.0 / *measuredRTF_) +
           " the audio length to transcribe. You can switch to a faster server later in Preferences.";
  }
  if (auto* d = mode.as<ServerMode::DiscoveredRemote>()) {
    const DiscoveredServers::Entry* entry = nullptr;
    // The discovered entry is matched by instance name, so a server that is no longer listed gets
    // no note.
    for (const auto& e : env_.appState.discoveredServers().remotes()) {
      if (e.name == d->instance) {
        entry = &e;
        break;
      }
    }
    if (!entry || !entry->rtf || !(*entry->rtf < kSlowThreshold) || !(*entry->rtf > 0)) return std::nullopt;
    const std::optional<double> local = env_.appState.hardwareProfile().localCandidate().estimatedRTF;
    // The note appears only when this computer's estimate exceeds the remote's by more than a
    // quarter. Remote 1.0 against local 1.5 shows it (1.25 < 1.5); remote 1.3 against 1.5 does not
    // (1.625).
    if (!local || !(*entry->rtf * 1.25 < *local)) return std::nullopt;
    return d->instance + " takes about " + oneDecimal(1.0 / *entry->rtf) +
           " the audio length to transcribe. You can switch to this computer later in Preferences.";
  }
  return std::nullopt;
}

OnboardingModel::DownloadProgress OnboardingModel::downloadProgress() const {
  const ModelDownloader& d = env_.appState.modelDownloader();
  DownloadProgress p;
  switch (d.state().kase) {
    // Idle shows text only, before the downloader reports any progress.
    case ModelDownloader::State::Case::idle: p.text = "Starting download\u2026"; break;
    case ModelDownloader::State::Case::downloading: {
      p.kind = DownloadProgress::Kind::bar;
      // With no known fraction, the bar sits at 0 and its text stays empty.
      p.fraction = d.progress().value_or(0.0);
      if (d.progress()) {
        char buf[16];
        // Rounds to the nearest percent, so 0.456 reads "46%".
        std::snprintf(buf, sizeof buf, "%.0f%%", *d.progress() * 100);
        p.text = buf;
      }
      break;
    }
    case ModelDownloader::State::Case::paused: p.text = "Paused"; break;
    // A ready download shows only a busy indicator, with no text.
    case ModelDownloader::State::Case::ready: p.kind = DownloadProgress::Kind::busy; break;
    case ModelDownloader::State::Case::failed:
      p.kind = DownloadProgress::Kind::error;
      p.text = "Download failed: " + d.state().message;
      break;
  }
  return p;
}

}  // namespace hb::app
