// Dictation: the state machine behind one press-speak-release cycle.
//
// beginRecord() starts the recorder; endRecord() stops it and hands the WAV to
// one background task, which finds the server's base URL, resolves it (unless
// the cached resolution is for the same base URL), runs the exchange and hops
// back to the main loop for every state change and for the paste. Failures
// show as `error` (2 s) or `unreachable` (5 s) and return to `idle` by
// themselves; failed exchanges drop the cached resolution.
//
// A recording is looked at before anything is sent: with a speech detector
// injected, one that holds no speech sends no request and pastes nothing
// (whisper models answer silence with invented text); the status says so
// briefly. One with speech loses the long silence before the first word and
// after the last one, keeping a margin, before it is encoded.
//
// With sound cues injected and switched on in the configuration, a start cue
// sounds once the recorder runs, a stop cue once it stopped, and an error cue
// when a dictation fails. Capture starts at the key press all the same; what
// the microphone hears until the start cue has ended is left out of the
// recording, so the cue is never sent as speech.
//
// With a trust store, the recording goes to the routes of ServerRoutes::plan
// in turn: the next one only when the one before could not be reached
// (refused connection, time-out, no answer to the probe) or answered 503 or
// 502 (nothing behind its front), so no two servers transcribe it. A server
// whose key is not its pin gets nothing and is reported through
// onTrustProblem, as is a 401 (pairing needed); neither falls over to
// another server. The record names the server that transcribed.
//
// Every dictation that reaches the server's turn (a release with the state
// `recording`) ends in one DictationRecord: its outcome, text, server and the
// time each stage took, written to the log as one line and handed to
// `onFinished` on the main loop. A start that fails makes no record.
//
// Threading. beginRecord, endRecord, invalidateCache, state(), the flashes,
// every state change and the onStateChange calls run on the main loop. The
// cached resolution is also touched by the background task and is guarded by
// a lock. Each state change queues one call of onStateChange (the callback set
// at the time of the change) on the main loop, so callbacks always come
// asynchronously, once per real change, in order.
//
// Ownership. Create with Dictation::create (a shared_ptr); timers, queued
// callbacks and background tasks hold it weakly and do nothing once it is
// gone. The recorder is created with the controller and owned by it. Every
// port in Env must outlive the controller and any transcription in flight.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/dictation/dictation_record.h"
#include "app/core/dictation/microphone_choice.h"
#include "app/core/dictation/paster.h"
#include "app/core/dictation/recorder.h"
#include "app/core/dictation/transcriber.h"
#include "app/core/servers/endpoint_file.h"
#include "app/core/servers/mdns_browser.h"
#include "app/core/servers/server_routes.h"
#include "app/core/servers/trust_store.h"
#include "app/core/settings/config.h"
#include "app/ports/audio_input.h"
#include "app/ports/http_client.h"
#include "app/ports/resampler.h"
#include "app/ports/sound_cues.h"
#include "app/ports/speech_detector.h"
#include "app/ports/system_log.h"
#include "base/clock.h"
#include "base/main_loop.h"

namespace hb::app {

// A server that needs the user: its key is not the pinned one, or it asks
// for pairing (again).
struct TrustProblem {
  enum class Kind { keyChanged, pairingRequired };
  Kind kind = Kind::keyChanged;
  std::string instance;
  std::string pinnedKey;     // keyChanged: the fingerprint trusted so far
  std::string presentedKey;  // keyChanged: what the server showed (empty when unreadable)
  bool operator==(const TrustProblem&) const = default;
};

struct DictationState {
  enum class Case { idle, recording, transcribing, error, unreachable };
  Case kase = Case::idle;
  std::string message;  // error and unreachable only

  static DictationState idle() { return {}; }
  static DictationState recording() { return {Case::recording, {}}; }
  static DictationState transcribing() { return {Case::transcribing, {}}; }
  static DictationState error(std::string m) { return {Case::error, std::move(m)}; }
  static DictationState unreachable(std::string m) { return {Case::unreachable, std::move(m)}; }

  // Same case and, for error and unreachable, the same message.
  bool operator==(const DictationState&) const = default;
};

// "idle", "error(\"...\")", ... for logs and test failures.
std::string describe(const DictationState& state);

class Dictation : public std::enable_shared_from_this<Dictation> {
 public:
  static constexpr double kSampleRate = 16000;
  static constexpr std::chrono::milliseconds kResolveTimeout{3000};
  // How long a connection to a server may take when another server could
  // take the recording instead: a host that went away answers nothing at all.
  static constexpr std::chrono::milliseconds kFailoverConnectTimeout{3000};
  static constexpr std::chrono::milliseconds kErrorFlash{2000};
  static constexpr std::chrono::milliseconds kUnreachableFlash{5000};
  // The error text shown for a recording without speech.
  static constexpr const char* kNoSpeech = "No speech detected";
  // The start cue is left out of the recording until it ends, or this long
  // after the press when its end is never reported.
  static constexpr std::chrono::milliseconds kCueHoldLimit{1000};
  // Left out after the cue's end too: audio still on its way from the
  // microphone (100 ms).
  static constexpr std::size_t kCueTailSamples = 1600;

  struct Env {
    MainLoop& loop;
    Executor& background;  // runs the transcription tasks
    HttpClient& http;
    SystemLog& log;
    const Clock& clock;
    AudioInput& audio;
    ResamplerFactory& resamplers;
    Paster& paster;
    // The current configuration (server mode and language); called on the main loop.
    std::function<Config()> config;
    EndpointFile::Source endpointFilePath = EndpointFile::kDefaultPath;
    TranscribeOptions transcribeOptions = {};
    // Which source each recording uses (the configured microphone, or the
    // default while it is gone); absent: the audio input's own choice.
    MicrophoneChoice* microphones = nullptr;
    // Decides whether a recording holds speech and where; absent: every
    // recording is sent whole.
    SpeechDetector* speech = nullptr;
    // Start, stop and error sounds, played when config().soundCues is on;
    // absent: silent.
    SoundCues* cues = nullptr;
    // Each finished dictation (see above); absent: only logged.
    std::function<void(const DictationRecord&)> onFinished;
    // The wall clock in microseconds since the epoch, for the records' time;
    // absent: the system's.
    std::function<std::int64_t()> wallClockUs;
    // What the user trusts of each server. With it, a recording goes only to
    // trusted servers (ServerRoutes) and fails over among them; absent: to
    // the configured server as it is, without failover.
    TrustStore* trust = nullptr;
    // The servers on the network now (DiscoveredServers::remotes); called on
    // the main loop. Absent: none.
    std::function<std::vector<MDNSBrowser::Entry>()> remotes;
    // A key mismatch or a request for pairing, on the main loop.
    std::function<void(const TrustProblem&)> onTrustProblem;
  };

  using StateCallback = std::function<void(const DictationState&)>;

  static std::shared_ptr<Dictation> create(Env env);
  ~Dictation();
  Dictation(const Dictation&) = delete;
  Dictation& operator=(const Dictation&) = delete;

  // Hold hotkey down (or the toggle hotkey from idle, error or unreachable).
  void beginRecord();
  // Hold hotkey up (or the toggle hotkey while recording).
  void endRecord();
  // The server mode changed: forget the cached resolution and leave any
  // error or unreachable state at once.
  void invalidateCache();

  const DictationState& state() const { return state_; }
  // After a dictation that another server transcribed because the chosen one
  // did not answer, the sentence that says so (for the status); cleared by
  // the next dictation the chosen server transcribes.
  const std::optional<std::string>& failoverNotice() const { return failoverNotice_; }
  const StateCallback& onStateChange() const { return onStateChange_; }
  void setOnStateChange(StateCallback cb) { onStateChange_ = std::move(cb); }

  // The cached resolution and the base URL it was made for. Thread-safe.
  std::optional<ResolvedServer> cached() const;
  std::optional<std::string> cachedFor() const;

 private:
  explicit Dictation(Env env);

  void setState(DictationState next);
  // Whether cues sound now (injected and switched on).
  bool cuesOn() const;
  // Shows a failure: the error cue, the state and its flash. From the main loop.
  void fail(DictationState failure);
  void flashErrorToIdle();
  void flashUnreachableToIdle();
  // A dictation on its way: its record so far and the moment of the release.
  struct Draft {
    DictationRecord record;
    SteadyTime release;
    std::string chosen;  // the first route's name: who should have transcribed
  };
  // What the background task takes along from the main loop.
  struct Job {
    Config config;
    std::vector<MDNSBrowser::Entry> remotes;
  };
  void transcribeAndPaste(std::optional<std::vector<std::uint8_t>> wav, const Job& job, Draft draft);
  // How one route's attempt ended.
  enum class Attempt { done, nextRoute, stop };
  // `another`: a later route can take the recording when this one fails.
  Attempt tryRoute(const ServerRoute& route, const std::vector<std::uint8_t>& wav, const Config& config, Draft& draft,
                   bool another);
  void postTrustProblem(TrustProblem problem);
  // On the main loop: the record's total, its log line and onFinished.
  void finish(Draft& draft);
  // Posts the end of a dictation that pastes nothing: the record, then the
  // state (and its flash) on the main loop.
  void postEnd(Draft draft, DictationState next);

  Env env_;
  Recorder recorder_;
  DictationState state_;
  StateCallback onStateChange_;
  std::optional<SteadyTime> pressedAt_;  // the current recording's start

  mutable std::mutex cacheMu_;
  std::optional<ResolvedServer> cached_;
  std::optional<std::string> cachedFor_;
  std::optional<std::string> failoverNotice_;
};

}  // namespace hb::app
