// The transcription client's CPU costs:
// - building the request for a 30 s recording (target: under 1 ms);
// - cleaning 10 KB of transcript text (target: under 50 us).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/core/dictation/transcriber.h"
#include "app/testing/recording_system_log.h"
#include "base/clock.h"

namespace hb::app {
namespace {

// 30 s of 16 kHz mono 16-bit audio with its 44-byte header.
std::vector<std::uint8_t> wav30s() {
  std::vector<std::uint8_t> wav(44 + 30 * 32000);
  for (std::size_t i = 0; i < wav.size(); ++i) wav[i] = static_cast<std::uint8_t>(i * 31);
  return wav;
}

// The whole request body as the exchange builds it: boundary, fields, body.
void BM_BuildRequest30s(benchmark::State& state) {
  const auto wav = wav30s();
  for (auto _ : state) {
    std::string boundary = Transcriber::newBoundary();
    std::string body = Transcriber::multipartBody(
        boundary, wav, Transcriber::formFields(ServerFlavor::whispercpp, std::nullopt, "en"));
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wav.size()));
}
BENCHMARK(BM_BuildRequest30s)->Unit(benchmark::kMicrosecond);

// An HttpClient that answers at once without looking at the request.
class InstantClient final : public HttpClient {
 public:
  Result<HttpResponse> send(const HttpRequest& request, std::stop_token) override {
    benchmark::DoNotOptimize(request.body.data());
    return HttpResponse{200, R"({"text": " hello world "})"};
  }
};

// The whole exchange minus the network: request, log lines, parsing, cleaning.
void BM_ExchangeWithoutNetwork30s(benchmark::State& state) {
  const auto wav = wav30s();
  InstantClient http;
  testing::RecordingSystemLog log;
  SystemClock clock;
  TranscriberEnv env{http, log, clock};
  const ResolvedServer server{ServerFlavor::whispercpp, "http://127.0.0.1:1/inference", std::nullopt};
  for (auto _ : state) {
    auto r = Transcriber::transcribe(env, server, wav, "en");
    benchmark::DoNotOptimize(r.ok());
  }
}
BENCHMARK(BM_ExchangeWithoutNetwork30s)->Unit(benchmark::kMicrosecond);

// About 10 KB of transcript with tags, line breaks and runs of blanks.
std::string transcript10KB() {
  const std::string pieces[] = {
      " And so my fellow citizens,",
      "\n\n[BLANK_AUDIO]\n",
      " ask not what your country",
      "  can do for you",
      " [Music] ",
      "\t ask what you can do\r\n",
      " [SPEAKER_TURN] for your country.",
      "  Grüße aus Köln — ",
      "[ INAUDIBLE ]",
  };
  std::string out;
  for (std::size_t i = 0; out.size() < 10240; ++i) out += pieces[i % std::size(pieces)];
  out.resize(10240);
  return out;
}

void BM_Clean10KB(benchmark::State& state) {
  const std::string text = transcript10KB();
  for (auto _ : state) {
    std::string cleaned = Transcriber::clean(text);
    benchmark::DoNotOptimize(cleaned.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Clean10KB)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace hb::app
