// Quitting while background tasks wait on the network, with the desktop
// client's real pieces: the clock, the log and the two libcurl adapters
// declared before the workers that use them, and the quit sequence that
// cancels every transfer and joins the workers before anything goes. A
// loopback listener that never answers holds each task's request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "app/core/dictation/dictation.h"
#include "app/core/dictation/transcriber.h"
#include "app/core/ui/onboarding_model.h"
#include "app/core/ui/prefs_model.h"
#include "app/core/ui/server_picker_model.h"
#include "app/linux/curl_downloader.h"
#include "app/linux/curl_http_client.h"
#include "app/testing/recording_system_log.h"
#include "base/clock.h"
#include "base/thread_executor.h"
#include "loopback_servers.h"

namespace hb::app {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::RecordingSystemLog;
using testing::SilentListener;

// What a background task of the client uses.
struct Wiring {
  HttpClient& http;
  Downloader& transfer;
  RecordingSystemLog& log;
  const hb::Clock& clock;
};

// Swallows a download's answer; there is none here.
struct NoSink final : DownloadSink {
  Status onResponse(const DownloadResponse&) override { return Ok(); }
  Status onBody(std::span<const std::uint8_t>) override { return Ok(); }
};

// Regression: at quit the workers were joined last, after the HTTP client,
// the log and the clock they use were gone, and a transcription in flight
// kept the client alive for its 300 s time-out (a probe for 3 s per GET).
TEST(QuitDuringBackgroundWork, EveryKindOfTaskEndsWithinTwoSecondsOfTheQuit) {
  SilentListener silent;
  ASSERT_TRUE(silent.ok());
  const std::string base = silent.base();
  const std::vector<std::uint8_t> wav(44 + 32000, 0);
  struct Case {
    const char* name;
    std::function<void(const Wiring&)> task;
  };
  const Case cases[] = {
      {"transcription",
       [&](const Wiring& w) {
         const std::size_t before = w.log.lines().size();
         ResolvedServer server{ServerFlavor::whispercpp, base + "/inference", std::nullopt};
         (void)Transcriber::transcribe({w.http, w.log, w.clock}, server, wav, "en");
         // The log still takes the outcome line: it outlives the task.
         EXPECT_GT(w.log.lines().size(), before);
       }},
      {"dictation's server resolution",
       [&](const Wiring& w) { (void)Transcriber::resolveServer(w.http, base, Dictation::kResolveTimeout); }},
      {"preferences reachability probe",
       [&](const Wiring& w) { (void)Transcriber::resolveServer(w.http, base, PrefsModel::kProbeTimeout); }},
      {"picker live check",
       [&](const Wiring& w) { (void)Transcriber::resolveServer(w.http, base, ServerPickerModel::kProbeTimeout); }},
      {"onboarding readiness probe",
       [&](const Wiring& w) { (void)Transcriber::resolveServer(w.http, base, OnboardingModel::kRemoteTimeout); }},
      {"model download",
       [&](const Wiring& w) {
         NoSink sink;
         Status st = w.transfer.fetch({.url = base + "/model.bin"}, sink, {});
         EXPECT_TRUE(!st.ok() && st.error().is(kCanceled)) << (st.ok() ? "ok" : st.error().message());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> ended{0};
    milliseconds quitTook{0};
    {
      // The program's order: what the tasks use first, the workers last.
      SystemClock clock;
      RecordingSystemLog log;
      CurlDownloader transfer;
      CurlHttpClient http;
      ThreadExecutor background(2);
      const Wiring w{http, transfer, log, clock};
      std::atomic<bool> started{false};
      // Two at once, as on the program's two workers; a third never starts.
      for (int i = 0; i < 3; ++i) {
        background.submit([&] {
          started = true;
          c.task(w);
          ++ended;
        });
      }
      const auto waitFrom = Clock::now();
      while (!started && Clock::now() - waitFrom < milliseconds(5000)) std::this_thread::sleep_for(milliseconds(5));
      // Let the requests reach the listener, as a quit mid-request would.
      std::this_thread::sleep_for(milliseconds(300));

      const auto quit = Clock::now();
      http.cancelAll();
      transfer.cancelAll();
      background.shutdown();
      quitTook = std::chrono::duration_cast<milliseconds>(Clock::now() - quit);

      // A request made after the quit fails at once instead of waiting.
      const auto late = Clock::now();
      auto after = http.send({.url = base + "/"});
      ASSERT_FALSE(after.ok());
      EXPECT_TRUE(after.error().is(kCanceled)) << after.error().message();
      EXPECT_LT(Clock::now() - late, milliseconds(100));
    }
    EXPECT_LT(quitTook, milliseconds(2000));
    EXPECT_EQ(ended.load(), 2) << "the two running tasks ended, the queued one was dropped";
  }
}

}  // namespace
}  // namespace hb::app
