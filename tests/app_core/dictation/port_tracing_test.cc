/*
 * Checks the tracing decorators around the audio input, key injector and shortcut source: each
 * forwards every call to the wrapped fake and reports named events, with an optional detail
 * string, through the callback given at construction. The tests record those events as strings and
 * compare them, in order, with what reached the fakes.
 */
#include "app/core/dictation/port_tracing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/testing/fake_audio.h"
#include "app/testing/fake_paste.h"
#include "app/testing/fake_shortcut_source.h"

namespace hb::app {
namespace {

using ::testing::ElementsAre;

TEST(PortTracing, FirstBufferOfEachCaptureIsReportedOnceAndEverythingIsForwarded) {
  testing::FakeAudioInput audio;
  std::vector<std::string> events;
  // Event and detail are joined with a space only when the detail is non-empty, so a bare
  // "capture-start" stays without a trailing space.
  TracingAudioInput traced(audio, [&](std::string_view e, std::string_view d) {
    events.push_back(std::string(e) + (d.empty() ? "" : " " + std::string(d)));
  });
  int buffers = 0;
  traced.installTap(4096, [&](const AudioBuffer&) { ++buffers; });
  ASSERT_TRUE(traced.start().ok());
  audio.deliver(std::vector<float>(480, 0.f));
  audio.deliver(std::vector<float>(480, 0.f));
  traced.stop();
  ASSERT_TRUE(traced.start().ok());
  audio.deliver(std::vector<float>(480, 0.f));
  EXPECT_EQ(buffers, 3);
  // Four events for three buffers: start and first buffer of the first capture, then start and
  // first buffer of the second, so the first capture's second buffer adds none.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], "capture-start");
  EXPECT_THAT(events[1], ::testing::StartsWith("capture-first-buffer "));
  EXPECT_EQ(events[2], "capture-start");

  // A failed start is reported as "capture-failed" with the error message as detail, and the
  // failure still reaches the caller.
  audio.failNextStart(Error("device busy"));
  EXPECT_FALSE(traced.start().ok());
  EXPECT_EQ(events.back(), "capture-failed device busy");
}

TEST(PortTracing, KeystrokesAreForwardedAndCounted) {
  testing::FakeKeyInjector keys;
  std::vector<std::string> events;
  TracingKeyInjector traced(
      keys, [&](std::string_view e, std::string_view d) { events.push_back(std::string(e) + " " + std::string(d)); });
  traced.post({KeyStroke{Key::kInsert, true, Modifier::kShift}, KeyStroke{Key::kInsert, false, Modifier::kShift}});
  // One event per post call, carrying the stroke count (2 here), not one per stroke.
  EXPECT_THAT(events, ElementsAre("keystroke 2"));
  EXPECT_EQ(keys.strokes().size(), 2u);
  // Regression: the decorator dropped prepare(), so a desktop session for the
  // keystroke was never opened while recording.
  traced.prepare();
  EXPECT_EQ(keys.prepares(), 1);
}

TEST(PortTracing, ShortcutEdgesAreTracedThenHandled) {
  testing::FakeShortcutSource shortcuts;
  std::vector<std::string> events;
  TracingShortcutSource traced(shortcuts, [&](std::string_view e, std::string_view d) {
    events.push_back(std::string(e) + " " + std::string(d));
  });
  traced.bind({{ShortcutId::hold, "ctrl+alt+space", "Hold to dictate"}}, [&](ShortcutId, ShortcutEdge edge) {
    events.push_back(edge == ShortcutEdge::press ? "handled press" : "handled release");
  });
  shortcuts.fire(ShortcutId::hold, ShortcutEdge::press);
  shortcuts.fire(ShortcutId::hold, ShortcutEdge::release);
  // For each edge the trace event is recorded before the bound handler runs.
  EXPECT_THAT(events, ElementsAre("shortcut hold press", "handled press", "shortcut hold release", "handled release"));
}

}  // namespace
}  // namespace hb::app
