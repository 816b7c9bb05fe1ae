// Tracing decorators of the client's ports, for measuring a dictation from
// the outside (the desktop benchmark and end-to-end test read the lines).
//
// Each decorator forwards every call to the port it wraps unchanged and
// reports named events to a TraceSink: the capture's start and its first
// buffer, every HTTP exchange's begin and end, every posted keystroke batch.
// The sink is called on whatever thread the event happens (the capture
// thread, a transcription worker, the main loop) and must be thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>

#include "app/ports/audio_input.h"
#include "app/ports/http_client.h"
#include "app/ports/key_injector.h"
#include "app/ports/shortcut_source.h"
#include "app/ports/sound_cues.h"

namespace hb::app {

using TraceSink = std::function<void(std::string_view event, std::string_view detail)>;

class TracingAudioInput final : public AudioInput {
 public:
  TracingAudioInput(AudioInput& inner, TraceSink sink) : inner_(inner), sink_(std::move(sink)) {}
  void setSource(const std::string& name) override { inner_.setSource(name); }
  AudioFormat inputFormat() override { return inner_.inputFormat(); }
  void installTap(std::uint32_t bufferFrames, TapHandler handler) override;
  void removeTap() override { inner_.removeTap(); }
  Status start() override;
  void stop() override { inner_.stop(); }

 private:
  AudioInput& inner_;
  TraceSink sink_;
  std::atomic<bool> awaitingFirst_{false};
};

class TracingHttpClient final : public HttpClient {
 public:
  TracingHttpClient(HttpClient& inner, TraceSink sink) : inner_(inner), sink_(std::move(sink)) {}
  Result<HttpResponse> send(const HttpRequest& request, std::stop_token stop) override;

 private:
  HttpClient& inner_;
  TraceSink sink_;
};

// Traces each cue as it is asked for ("cue" "start") and as it has sounded
// or was skipped ("cue-done" "start").
class TracingSoundCues final : public SoundCues {
 public:
  TracingSoundCues(SoundCues& inner, TraceSink sink) : inner_(inner), sink_(std::move(sink)) {}
  void play(Cue cue, Done done) override;

 private:
  SoundCues& inner_;
  TraceSink sink_;
};

class TracingKeyInjector final : public KeyInjector {
 public:
  TracingKeyInjector(KeyInjector& inner, TraceSink sink) : inner_(inner), sink_(std::move(sink)) {}
  void prepare() override { inner_.prepare(); }
  void post(const std::vector<KeyStroke>& strokes) override;

 private:
  KeyInjector& inner_;
  TraceSink sink_;
};

// Traces each shortcut edge as it reaches the client ("shortcut" "hold
// release"), before the handler acts on it.
class TracingShortcutSource final : public ShortcutSource {
 public:
  TracingShortcutSource(ShortcutSource& inner, TraceSink sink) : inner_(inner), sink_(std::move(sink)) {}
  void bind(const std::vector<ShortcutBinding>& bindings, Handler handler) override;
  void unbind() override { inner_.unbind(); }
  std::string describe() const override { return inner_.describe(); }

 private:
  ShortcutSource& inner_;
  TraceSink sink_;
};

}  // namespace hb::app
