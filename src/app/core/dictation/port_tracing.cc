/*
 * Implements the tracing decorators: each method reports an event to the sink and hands the call
 * on to the wrapped port unchanged. Callbacks (the tap handler, the cue completion, the shortcut
 * handler) are wrapped too, so events raised later on other threads are traced. The audio
 * decorator keeps one atomic flag that start() arms and the first delivered buffer clears.
 */
#include "app/core/dictation/port_tracing.h"

#include <string>

namespace hb::app {

void TracingAudioInput::installTap(std::uint32_t bufferFrames, TapHandler handler) {
  inner_.installTap(bufferFrames, [this, h = std::move(handler)](const AudioBuffer& buffer) {
    // exchange() reads and clears the flag in one step, so only one buffer per start reports, even
    // if buffers arrive on several threads.
    if (awaitingFirst_.exchange(false)) sink_("capture-first-buffer", std::to_string(buffer.frames));
    h(buffer);
  });
}

Status TracingAudioInput::start() {
  sink_("capture-start", "");
  // Armed before the inner start, so a buffer delivered while start() is still running is
  // reported.
  awaitingFirst_ = true;
  Status s = inner_.start();
  if (!s.ok()) {
    // Cleared on failure so that a stray later buffer reports nothing.
    awaitingFirst_ = false;
    sink_("capture-failed", s.error().message());
  }
  return s;
}

void TracingSoundCues::play(Cue cue, Done done) {
  // Any cue other than start and stop is traced as "error".
  const char* name = cue == Cue::start ? "start" : cue == Cue::stop ? "stop" : "error";
  sink_("cue", name);
  inner_.play(cue, [sink = sink_, name, done = std::move(done)] {
    sink("cue-done", name);
    if (done) done();
  });
}

Result<HttpResponse> TracingHttpClient::send(const HttpRequest& request, std::stop_token stop) {
  sink_("http-begin", request.method + " " + request.url);
  auto r = inner_.send(request, std::move(stop));
  // The detail is the HTTP status code on success and the error message on transport failure.
  sink_("http-end", r.ok() ? std::to_string(r.value().status) : r.error().message());
  return r;
}

void TracingKeyInjector::post(const std::vector<KeyStroke>& strokes) {
  sink_("keystroke", std::to_string(strokes.size()));
  inner_.post(strokes);
}

void TracingShortcutSource::bind(const std::vector<ShortcutBinding>& bindings, Handler handler) {
  inner_.bind(bindings, [sink = sink_, handler = std::move(handler)](ShortcutId id, ShortcutEdge edge) {
    sink("shortcut", std::string(shortcutName(id)) + (edge == ShortcutEdge::press ? " press" : " release"));
    handler(id, edge);
  });
}

}  // namespace hb::app
