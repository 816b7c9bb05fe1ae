/*
 * Implements the dictation controller. beginRecord starts the recorder and, with cues on, holds
 * back audio until the start cue ends. endRecord stops it, checks for speech, trims and encodes a
 * WAV, then hands it with a snapshot of the configuration and the remote servers to one background
 * task. That task, transcribeAndPaste, builds the route list and calls tryRoute for each route
 * until one ends in done or stop. Every outcome is posted back to the main loop, where finish logs
 * and reports the record and fail or the flash timers bring error and unreachable states back to
 * idle.
 */
#include "app/core/dictation/dictation.h"

#include <algorithm>

#include "app/core/dictation/silence_trim.h"
#include "app/core/dictation/vocabulary.h"
#include "app/core/dictation/wav.h"
#include "app/core/servers/server_endpoint.h"
#include "app/core/servers/trusted_channel.h"
#include "base/strings.h"

namespace hb::app {

// Messages are quoted so an error text is set apart from the case name; the return after the
// switch covers a kase value outside the enum.
std::string describe(const DictationState& s) {
  switch (s.kase) {
    case DictationState::Case::idle: return "idle";
    case DictationState::Case::recording: return "recording";
    case DictationState::Case::transcribing: return "transcribing";
    case DictationState::Case::error: return "error(" + quote(s.message) + ")";
    case DictationState::Case::unreachable: return "unreachable(" + quote(s.message) + ")";
  }
  return "?";
}

namespace {

// Microsecond difference between two steady-clock points; it is negative when `to` precedes
// `from`.
std::chrono::microseconds since(SteadyTime from, SteadyTime to) {
  return std::chrono::duration_cast<std::chrono::microseconds>(to - from);
}

// A stage that may run once per server tried.
void addTime(std::optional<std::chrono::microseconds>& stage, std::chrono::microseconds more) {
  // An unset stage counts as zero, so the first call sets it and later calls add: resolving takes
  // 40 ms on route one and 25 ms on route two, giving 65 ms.
  stage = stage.value_or(std::chrono::microseconds(0)) + more;
}

// How the history names the server a recording went to.
std::string serverName(const ServerMode& mode) {
  // Checked in the order discovered, local, manual; a mode matching none gives an empty name. A
  // manual host h on port 8080 becomes "h:8080".
  if (const auto* d = mode.as<ServerMode::DiscoveredRemote>()) return d->instance;
  if (mode.as<ServerMode::Local>() != nullptr) return "This computer";
  if (const auto* m = mode.as<ServerMode::ManualRemote>())
    return strformat("%s:%lld", m->host.c_str(), static_cast<long long>(m->port));
  return {};
}

}  // namespace

// The constructor is private and the object must live in a shared_ptr so that weak_from_this works
// in every posted lambda; make_shared cannot reach a private constructor.
std::shared_ptr<Dictation> Dictation::create(Env env) {
  return std::shared_ptr<Dictation>(new Dictation(std::move(env)));
}

Dictation::Dictation(Env env)
    : env_(std::move(env)), recorder_(env_.audio, env_.resamplers, kSampleRate, &env_.clock) {}

Dictation::~Dictation() = default;

void Dictation::setState(DictationState next) {
  // Equal states (same case and same message) are dropped, so each queued callback marks a real
  // change.
  if (next == state_) return;
  state_ = std::move(next);
  // The callback and the value are both captured now, so a later setOnStateChange does not
  // retarget changes already queued, and each queued call sees its own state even if state_ has
  // moved on.
  StateCallback cb = onStateChange_;
  if (!cb) return;
  env_.loop.post([weak = weak_from_this(), cb = std::move(cb), value = state_] {
    if (weak.lock()) cb(value);
  });
}

void Dictation::flashErrorToIdle() {
  // Returns to idle only if the state is still error when the timer fires; a recording or
  // transcription begun meanwhile is left alone.
  env_.loop.postAfter(kErrorFlash, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && self->state_.kase == DictationState::Case::error) {
      self->setState(DictationState::idle());
    }
  });
}

// Same as the error flash, with the longer unreachable delay and its own case check.
void Dictation::flashUnreachableToIdle() {
  env_.loop.postAfter(kUnreachableFlash, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && self->state_.kase == DictationState::Case::unreachable) {
      self->setState(DictationState::idle());
    }
  });
}

// Cues need an injected player and, when a config function exists, its soundCues flag; without a
// config function they stay on.
bool Dictation::cuesOn() const { return env_.cues != nullptr && (!env_.config || env_.config().soundCues); }

void Dictation::fail(DictationState failure) {
  if (cuesOn()) env_.cues->play(Cue::error, {});
  // The case is read before the failure is moved into setState.
  const bool unreachable = failure.kase == DictationState::Case::unreachable;
  setState(std::move(failure));
  if (unreachable) {
    flashUnreachableToIdle();
  } else {
    flashErrorToIdle();
  }
}

void Dictation::finish(Draft& draft) {
  DictationRecord& r = draft.record;
  // total runs from the release to now, so it covers the background exchange and, for a pasted
  // dictation, the paste too.
  r.stages.total = since(draft.release, env_.clock.now());
  env_.log.write(LogLevel::info, "dictation", describeTimings(r));
  if (env_.onFinished) env_.onFinished(r);
}

void Dictation::postEnd(Draft draft, DictationState next) {
  // The record's error takes the state's message, which is empty when the next state is idle (the
  // empty-text outcome).
  draft.record.error = next.message;
  // Posted so that the record and the state change happen on the main loop even when called from
  // the background task.
  env_.loop.post([weak = weak_from_this(), draft = std::move(draft), next = std::move(next)]() mutable {
    auto self = weak.lock();
    if (!self) return;
    self->finish(draft);
    // Failure states go through fail for the cue and the flash; any other state is set directly.
    if (next.kase == DictationState::Case::error || next.kase == DictationState::Case::unreachable) {
      self->fail(next);
    } else {
      self->setState(next);
    }
  });
}

void Dictation::beginRecord() {
  // A press while recording or transcribing is ignored; from idle, error or unreachable it starts
  // a new recording.
  if (state_.kase == DictationState::Case::recording || state_.kase == DictationState::Case::transcribing) {
    return;
  }
  if (env_.microphones) {
    // The source is picked anew for each recording, so a changed microphone setting applies at the
    // next press.
    env_.audio.setSource(env_.microphones->sourceForRecording(env_.config ? env_.config().microphone : std::string()));
  }
  const bool cues = cuesOn();
  pressedAt_ = env_.clock.now();
  // With cues on, the recorder holds back audio until releaseHold is called, so the start cue does
  // not end up in the recording.
  Status started = recorder_.start(/*holdBack=*/cues);
  if (!started.ok()) {
    // A failed start shows an error but makes no record, because no Draft exists yet.
    fail(DictationState::error(started.error().message()));
    return;
  }
  if (cues) {
    // The release hops to the main loop: the cue's end is reported on the
    // sound server's thread, where the controller may already be gone.
    auto release = [weak = weak_from_this(), recording = recorder_.recordingNumber()] {
      // The recording number captured at this press goes to releaseHold along with a 1600-sample
      // tail, which is 100 ms at 16 kHz.
      if (auto self = weak.lock()) self->recorder_.releaseHold(recording, kCueTailSamples);
    };
    // Both the timer and the cue's end post the same release; the timer covers a cue whose end is
    // never reported.
    env_.loop.postAfter(kCueHoldLimit, release);
    env_.cues->play(Cue::start, [loop = &env_.loop, release] { loop->post(release); });
  }
  env_.paster.prepare();
  setState(DictationState::recording());
}

void Dictation::endRecord() {
  // Only a release while recording ends a dictation, and from here on a record is always produced.
  if (state_.kase != DictationState::Case::recording) return;
  Draft draft;
  draft.release = env_.clock.now();
  // The wall time comes from the injected clock when there is one, otherwise from the system
  // clock; timeMs is the same instant truncated, so 123456789 us gives 123456 ms.
  draft.record.timeUs =
      env_.wallClockUs
          ? env_.wallClockUs()
          : std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  draft.record.timeMs = draft.record.timeUs / 1000;
  // held is known only when a press time was stored.
  if (pressedAt_) draft.record.stages.held = since(*pressedAt_, draft.release);
  auto samples = recorder_.stopSamples();
  // The stop cue plays after the recorder has stopped, so it is not captured.
  if (cuesOn()) env_.cues->play(Cue::stop, {});
  const SteadyTime captured = env_.clock.now();
  // The configuration and the server list are read here, on the main loop,
  // and travel with the task.
  Job job{env_.config ? env_.config() : Config{}, env_.remotes ? env_.remotes() : std::vector<MDNSBrowser::Entry>{}};
  const Config& config = job.config;
  draft.record.serverName = serverName(config.serverMode);
  // firstFrame is recorded only when the first buffer came at or after the press, so it is never
  // negative.
  if (auto first = recorder_.firstBufferTime(); first && pressedAt_ && *first >= *pressedAt_) {
    draft.record.stages.firstFrame = since(*pressedAt_, *first);
  }
  draft.record.stages.capture = since(draft.release, captured);
  std::optional<std::vector<std::uint8_t>> wav;
  // Without samples no WAV is made; the background task then ends the dictation with "No audio
  // captured".
  if (samples) {
    // audioSeconds uses the untrimmed length: 48000 samples at 16000 Hz gives 3.00 s.
    draft.record.audioSeconds = static_cast<double>(samples->size()) / kSampleRate;
    std::span<const std::int16_t> kept(*samples);
    if (env_.speech) {
      const SpeechVerdict verdict = env_.speech->detect(kept);
      if (!verdict.speech) {
        // Nothing is sent: the state says why and returns to idle by itself.
        env_.log.write(LogLevel::info, "dictation",
                       strformat("no speech in %.2fs of audio: nothing sent", draft.record.audioSeconds));
        draft.record.stages.encode = since(captured, env_.clock.now());
        draft.record.outcome = DictationRecord::Outcome::silence;
        draft.record.error = kNoSpeech;
        finish(draft);
        // Silence skips fail, so no error cue plays, yet it still flashes back to idle after
        // kErrorFlash.
        setState(DictationState::error(kNoSpeech));
        flashErrorToIdle();
        return;
      }
      // Only audio that holds speech is trimmed; with no detector the whole recording is encoded.
      kept = trimSilence(kept, verdict);
    }
    wav = WAV::encode(kept, static_cast<std::uint32_t>(kSampleRate), Recorder::targetChannels);
    draft.record.stages.encode = since(captured, env_.clock.now());
  }
  setState(DictationState::transcribing());
  env_.background.submit(
      [weak = weak_from_this(), wav = std::move(wav), job = std::move(job), draft = std::move(draft)]() mutable {
        // The task holds the controller weakly: if the controller is gone by the time the task
        // runs, nothing is sent.
        if (auto self = weak.lock()) self->transcribeAndPaste(std::move(wav), job, std::move(draft));
      });
}

void Dictation::invalidateCache() {
  {
    // Cleared under the lock because a background task may read or write the cache at the same
    // time.
    std::lock_guard lock(cacheMu_);
    cached_.reset();
    cachedFor_.reset();
  }
  // Leaving these states here leaves their flash timers pending; when the timers fire they find
  // another state and do nothing.
  if (state_.kase == DictationState::Case::error || state_.kase == DictationState::Case::unreachable) {
    setState(DictationState::idle());
  }
}

std::optional<ResolvedServer> Dictation::cached() const {
  std::lock_guard lock(cacheMu_);
  // Returns a copy made under the lock.
  return cached_;
}

std::optional<std::string> Dictation::cachedFor() const {
  std::lock_guard lock(cacheMu_);
  return cachedFor_;
}

void Dictation::postTrustProblem(TrustProblem problem) {
  // Trust problems arise on the background task; posting them makes onTrustProblem run on the main
  // loop, and only while the controller lives.
  env_.loop.post([weak = weak_from_this(), problem = std::move(problem)] {
    auto self = weak.lock();
    if (self && self->env_.onTrustProblem) self->env_.onTrustProblem(problem);
  });
}

namespace {

// Failures after which the recording may go to the next server: it was not
// received, the server said it cannot take it now (503), or the server in
// front of whisper-server found nothing behind it (502).
bool worthAnotherServer(const TranscribeFailure& failure) {
  // Transport errors count only when they are connection failures or time-outs.
  if (const auto* e = std::get_if<Error>(&failure.cause)) return e->is(kHttpCannotConnect) || e->is(kHttpTimedOut);
  const auto& t = std::get<TranscriberError>(failure.cause);
  // Among transcriber errors, only a failed request with status 503 or 502 qualifies; a 500, for
  // example, ends the dictation at this server.
  return t.kase == TranscriberError::Case::requestFailed && (t.status == 503 || t.status == 502);
}

}  // namespace

// Returns done when the dictation ended here with text or empty text, stop when a failure was
// posted, and nextRoute to let the caller try the next route; draft is moved only on the done and
// stop paths.
Dictation::Attempt Dictation::tryRoute(const ServerRoute& route, const std::vector<std::uint8_t>& wav,
                                       const Config& config, Draft& draft, bool another) {
  DictationRecord& record = draft.record;
  const std::string& base = route.baseURL;
  // These are set for each route, so the record names the last route tried until the server's own
  // URL replaces the address.
  record.serverName = route.name;
  record.serverAddress = base;
  std::optional<std::string> token;
  // A token travels only inside a pinned TLS connection, never in clear.
  if (env_.trust && !route.instance.empty() && !route.pinnedKey.empty()) {
    if (auto held = env_.trust->token(route.instance); held.ok()) token = *held;
  }
  TrustedChannel channel(env_.http, route.pinnedKey, token);
  // Used by both mismatch checks: it logs, reports the key change with the presented key (empty
  // when none was captured), ends the dictation with an error and never fails over.
  auto keyChanged = [&] {
    env_.log.write(LogLevel::error, "dictation",
                   strformat("%s presented another key than the pinned one: nothing sent", route.name.c_str()));
    postTrustProblem(
        {TrustProblem::Kind::keyChanged, route.instance, route.pinnedKey, channel.mismatch().value_or("")});
    postEnd(std::move(draft), DictationState::error(route.name + " presented another key: nothing was sent"));
    return Attempt::stop;
  };

  std::optional<ResolvedServer> server;
  {
    std::lock_guard lock(cacheMu_);
    // The cache is used only when it was made for this exact base URL.
    if (cachedFor_ == base) server = cached_;
  }
  // Pinned servers skip the probe, so a pinned route never writes the cache here.
  if (!server && !route.pinnedKey.empty()) {
    // A pinned key is our own server's: it takes recordings at /inference
    // and answers nothing else worth probing.
    server = ResolvedServer{ServerFlavor::whispercpp, base + "/inference", std::nullopt};
  }
  if (!server) {
    const SteadyTime resolveStart = env_.clock.now();
    // An empty result is cached too, but a later lookup that finds it empty probes again, since
    // `server` stays unset.
    server = Transcriber::resolveServer(channel, base, kResolveTimeout);
    addTime(record.stages.resolve, since(resolveStart, env_.clock.now()));
    // The mismatch check comes before caching, so a server showing the wrong key leaves the cache
    // untouched.
    if (channel.mismatch()) return keyChanged();
    std::lock_guard lock(cacheMu_);
    cached_ = server;
    cachedFor_ = base;
  }
  // Nothing answered the probe: the next route may try.
  if (!server) return Attempt::nextRoute;
  record.serverAddress = server->url;

  TranscriberEnv tenv{channel, env_.log, env_.clock};
  TranscribeOptions options = env_.transcribeOptions;
  options.prompt = vocabularyPrompt(config.vocabulary).text;
  // The shorter connect limit applies only when a later route exists, and it never exceeds the
  // overall timeout: with 300 s overall it becomes 3 s, with 2 s overall it stays 2 s.
  if (another) options.connectTimeout = std::min(kFailoverConnectTimeout, options.timeout);
  const SteadyTime exchangeStart = env_.clock.now();
  auto result = Transcriber::transcribe(tenv, *server, wav, config.language, options);
  const SteadyTime answered = env_.clock.now();
  addTime(record.stages.exchange, since(exchangeStart, answered));
  // Any failed exchange drops the cache, so the next dictation resolves afresh.
  if (!result.ok()) {
    {
      std::lock_guard lock(cacheMu_);
      cached_.reset();
      cachedFor_.reset();
    }
    if (channel.mismatch()) return keyChanged();
    const auto* refused = std::get_if<TranscriberError>(&result.failure().cause);
    // A 401 from a named server under a trust store asks for pairing and stops; without an
    // instance name it is handled like any other failure.
    if (env_.trust && refused && refused->kase == TranscriberError::Case::requestFailed && refused->status == 401 &&
        !route.instance.empty()) {
      postTrustProblem({TrustProblem::Kind::pairingRequired, route.instance, {}, {}});
      postEnd(std::move(draft), DictationState::error(route.name + " needs pairing"));
      return Attempt::stop;
    }
    // Failover needs a trust store. On the last route, nextRoute leads to the unreachable end in
    // transcribeAndPaste.
    if (env_.trust && worthAnotherServer(result.failure())) {
      env_.log.write(LogLevel::info, "dictation",
                     strformat("%s failed to answer: %s", route.name.c_str(), result.failure().description().c_str()));
      return Attempt::nextRoute;
    }
    postEnd(std::move(draft), DictationState::error(result.failure().description()));
    return Attempt::stop;
  }
  // Empty text pastes nothing and ends in idle with the outcome empty.
  if (result.text().empty()) {
    record.outcome = DictationRecord::Outcome::empty;
    postEnd(std::move(draft), DictationState::idle());
    return Attempt::done;
  }
  record.text = result.text();
  // The paste runs on the main loop; `answered` is captured so that the paste stage is measured
  // from the server's answer.
  env_.loop.post([weak = weak_from_this(), draft = std::move(draft), answered]() mutable {
    auto self = weak.lock();
    if (!self) return;
    DictationRecord& r = draft.record;
    // The outcome follows the paster's copyOnly mode, read just before pasting.
    r.outcome = self->env_.paster.copyOnly() ? DictationRecord::Outcome::copied : DictationRecord::Outcome::pasted;
    self->env_.paster.paste(r.text);
    r.stages.paste = since(answered, self->env_.clock.now());
    // The notice is set only when a later route transcribed instead of the first; a dictation
    // transcribed by the first route clears it, and failures leave it as it was.
    if (draft.chosen.empty() || r.serverName == draft.chosen) {
      self->failoverNotice_.reset();
    } else {
      self->failoverNotice_ = draft.chosen + " did not answer: " + r.serverName + " transcribed the last dictation.";
    }
    self->finish(draft);
    self->setState(DictationState::idle());
  });
  return Attempt::done;
}

// Runs on the background executor; each way out posts its end back to the main loop.
void Dictation::transcribeAndPaste(std::optional<std::vector<std::uint8_t>> wav, const Job& job, Draft draft) {
  const Config& config = job.config;
  if (!wav) {
    postEnd(std::move(draft), DictationState::error("No audio captured"));
    return;
  }
  RoutePlan plan;
  // With a trust store, the routes come from ServerRoutes::plan, which is given the local
  // endpoint's base URL; without one there is a single route for the configured mode and no
  // failover.
  if (env_.trust) {
    plan = ServerRoutes::plan(config.serverMode, job.remotes, *env_.trust,
                              ServerEndpoint::baseURL(ServerMode::local(), env_.endpointFilePath));
    if (!plan.refusal.empty()) {
      // The chosen server may not be sent audio: the user decides, rather
      // than another server receiving the recording behind their back.
      env_.log.write(LogLevel::error, "dictation", plan.refusal);
      postEnd(std::move(draft), DictationState::error(plan.refusal));
      return;
    }
  } else if (auto base = ServerEndpoint::baseURL(config.serverMode, env_.endpointFilePath)) {
    // A single route named after the mode; its other two fields stay empty, so no token is sent
    // and resolution probes as usual.
    plan.routes.push_back({serverName(config.serverMode), *base, {}, {}});
  }
  if (plan.routes.empty()) {
    postEnd(std::move(draft), DictationState::unreachable("No server configured"));
    return;
  }
  // The first route's base and name are copied because tryRoute overwrites the record's name and
  // address for each route it tries.
  const std::string firstBase = plan.routes.front().baseURL;
  const std::string firstName = plan.routes.front().name;
  draft.chosen = firstName;
  for (std::size_t i = 0; i < plan.routes.size(); ++i) {
    if (i > 0) {
      env_.log.write(LogLevel::info, "dictation",
                     strformat("trying %s after %s", plan.routes[i].name.c_str(), plan.routes[i - 1].name.c_str()));
    }
    // `another` is true for every route but the last: with three routes, routes 0 and 1 get the
    // failover connect timeout.
    const bool another = i + 1 < plan.routes.size();
    // The loop stops at the first done or stop; only nextRoute continues.
    if (tryRoute(plan.routes[i], *wav, config, draft, another) != Attempt::nextRoute) return;
  }
  // Every route asked for the next one, so the record and the message name the first route.
  draft.record.serverName = firstName;
  draft.record.serverAddress = firstBase;
  postEnd(std::move(draft), DictationState::unreachable("Couldn't reach server at " + firstBase));
}

}  // namespace hb::app
