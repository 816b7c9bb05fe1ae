/*
 * Checks the whisper-server speed benchmark: reading a WAV clip's duration, formatting the
 * real-time factor, timing one multipart POST of the canned clip, and the task that publishes the
 * result. The Benchmark fixture wires a fake clock, a fake HTTP client driven by that clock and a
 * recording logger into one BenchmarkEnv, so a test sets the fake's status, delay or transport
 * error before calling runBenchmark. BenchmarkTask adds a fake mDNS handle and an endpoint file
 * path, and checks what benchmarkTask leaves in each after success, failure and an unreadable
 * clip.
 */
#include "service/benchmark.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/atomic_file.h"
#include "fakes.h"
#include "temp_dir.h"
#include "testing/fake_clock.h"
#include "testing/recording_logger.h"
#include "wav_builder.h"

namespace hb::service {
namespace {

using namespace hb::testing;

// Offsets follow from the chunk sizes: a 12-byte RIFF header, fmt at 12 (8 + 16), LIST at 36 (8 +
// 26) and the data header at 70, so 78 + 352000 = 352078 bytes, of which the RIFF size field
// counts all but the first 8.
TEST(CannedClip, HasTheFixedLayoutAndLastsElevenSeconds) {
  std::string_view wav = cannedWAV();
  ASSERT_EQ(wav.size(), 352078u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(4, 4), le32(352070));
  EXPECT_EQ(wav.substr(8, 4), "WAVE");
  EXPECT_EQ(wav.substr(12, 8), "fmt " + le32(16));
  EXPECT_EQ(wav.substr(20, 16), fmtBody(1, 16000, 16));
  EXPECT_EQ(wav.substr(36, 8), "LIST" + le32(26));
  EXPECT_EQ(wav.substr(44, 4), "INFO");
  EXPECT_EQ(wav.substr(70, 8), "data" + le32(352000));
  Result<double> d = wavDurationSeconds(wav);
  ASSERT_TRUE(d.ok());
  // Mono 16-bit at 16000 Hz is 32000 bytes a second, and 352000 / 32000 is exactly 11, so an exact
  // comparison holds.
  EXPECT_EQ(*d, 11.0);
}

TEST(WavDuration, Table) {
  const std::string pcm16k = fmtBody(1, 16000, 16);
  struct Row {
    const char* what;
    std::string wav;
    double seconds;  // < 0: error expected
    const char* error;
  };
  // Durations are data bytes over byte rate: 32000 / 32000 = 1, 44100 / (22050 × 2 channels × 1
  // byte) = 1, 16000 / 32000 = 0.5, 8000 / 32000 = 0.25, and in the row with repeated chunks only
  // the last fmt and data count, 64000 / 32000 = 2. The 4-bit row gives 4 / 8 = 0 bytes a sample,
  // hence a zero rate.
  const Row rows[] = {
      {"plain", riff(chunk("fmt ", pcm16k) + chunk("data", std::string(32000, 'x'))), 1.0, ""},
      {"8-bit stereo 22050 Hz", riff(chunk("fmt ", fmtBody(2, 22050, 8)) + chunk("data", std::string(44100, 'x'))), 1.0,
       ""},
      {"fmt after LIST",
       riff(chunk("LIST", std::string(26, 'i')) + chunk("fmt ", pcm16k) + chunk("data", std::string(16000, 'x'))), 0.5,
       ""},
      {"odd chunk with pad byte before fmt",
       riff(chunk("junk", std::string(7, 'j')) + chunk("fmt ", pcm16k) + chunk("data", std::string(8000, 'x'))), 0.25,
       ""},
      {"data before fmt; later chunks replace earlier ones",
       riff(chunk("data", std::string(100, 'x')) + chunk("fmt ", fmtBody(1, 8000, 16)) + chunk("fmt ", pcm16k) +
            chunk("data", std::string(64000, 'x'))),
       2.0, ""},
      {"extensible-size fmt (18 bytes) is read",
       riff(chunk("fmt ", pcm16k + le16(0)) + chunk("data", std::string(32000, 'x'))), 1.0, ""},
      {"14-byte fmt is ignored", riff(chunk("fmt ", pcm16k.substr(0, 14)) + chunk("data", std::string(32000, 'x'))), -1,
       "invalid WAV header"},
      {"no data chunk", riff(chunk("fmt ", pcm16k) + chunk("LIST", std::string(20, 'i'))), -1, "invalid WAV header"},
      {"truncated data chunk", riff(chunk("fmt ", pcm16k) + chunk("data", std::string(1000, 'x')).substr(0, 500)), -1,
       "invalid WAV header"},
      {"size field near 4 GiB", riff(chunk("fmt ", pcm16k) + "data" + le32(0xffffffffu) + std::string(64, 'x')), -1,
       "invalid WAV header"},
      {"4-bit samples give a zero byte rate",
       riff(chunk("fmt ", fmtBody(1, 16000, 4)) + chunk("data", std::string(100, 'x'))), -1, "invalid WAV header"},
      {"zero channels", riff(chunk("fmt ", fmtBody(0, 16000, 16)) + chunk("data", std::string(100, 'x'))), -1,
       "invalid WAV header"},
      {"shorter than 44 bytes", riff(chunk("fmt ", pcm16k)).substr(0, 43), -1, "not a WAV file"},
      {"not RIFF", "RIFX" + riff(chunk("fmt ", pcm16k) + chunk("data", "xxxx")).substr(4), -1, "not a WAV file"},
      {"not WAVE", riff(chunk("fmt ", pcm16k) + chunk("data", "xxxx")).replace(8, 4, "AVI "), -1, "not a WAV file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Result<double> d = wavDurationSeconds(row.wav);
    if (row.seconds >= 0) {
      ASSERT_TRUE(d.ok()) << d.error().message();
      EXPECT_DOUBLE_EQ(*d, row.seconds);
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().message(), row.error);
    }
  }
}

TEST(FormatRTF, Examples) {
  const std::pair<double, const char*> rows[] = {
      {12.5, "12.5"}, {3.0, "3"},     {0.456, "0.46"}, {10.0, "10"}, {0.001, "0"},
      {5.0, "5"},     {2.75, "2.75"}, {100.0, "100"},  {0.1, "0.1"}, {123.456, "123.46"},
  };
  for (auto [rtf, text] : rows) EXPECT_EQ(formatRTF(rtf), text) << rtf;
}

class Benchmark : public ::testing::Test {
 protected:
  FakeClock clock;
  FakeHttpClient http{clock};
  RecordingLogger log;
  // Declared after http, clock and log, which it refers to, because members are built in
  // declaration order.
  BenchmarkEnv env{http, clock, log, cannedWAV()};
};

TEST_F(Benchmark, PostsTheClipAndDividesByTheWallTime) {
  // 2.2 s of fake wall time for the 11 s clip gives 11 / 2.2 = 5, printed with no decimals.
  http.takes = std::chrono::milliseconds(2200);
  Result<double> rtf = runBenchmark(env, 5123, 11.0);
  ASSERT_TRUE(rtf.ok()) << rtf.error().message();
  EXPECT_DOUBLE_EQ(*rtf, 5.0);
  EXPECT_EQ(formatRTF(*rtf), "5");

  // 4 s gives 11 / 4 = 2.75, kept to both decimals.
  http.takes = std::chrono::seconds(4);
  rtf = runBenchmark(env, 5123, 11.0);
  ASSERT_TRUE(rtf.ok());
  EXPECT_EQ(formatRTF(*rtf), "2.75");

  net::HttpRequest req = http.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "http://127.0.0.1:5123/inference");
  EXPECT_EQ(req.timeout, std::chrono::seconds(120));
  ASSERT_EQ(req.headers.size(), 1u);
  EXPECT_EQ(req.headers[0].first, "Content-Type");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_EQ(req.headers[0].second.rfind(prefix, 0), 0u);
  // The boundary comes from the header, so the closing delimiter can be looked for in the body.
  std::string boundary = req.headers[0].second.substr(prefix.size());
  ASSERT_FALSE(boundary.empty());
  // The file part first, holding the whole clip, then the format field, then the end.
  size_t file = req.body.find("name=\"file\"; filename=\"canned.wav\"");
  size_t type = req.body.find("Content-Type: application/octet-stream");
  size_t clip = req.body.find(std::string(cannedWAV()));
  size_t field = req.body.find("name=\"response_format\"\r\n\r\njson\r\n");
  size_t closing = req.body.rfind("--" + boundary + "--");
  // A missed find returns npos, the largest size_t, so these chained less-than checks plus the two
  // not-npos checks prove every part is present and in this order.
  EXPECT_LT(file, type);
  EXPECT_LT(type, clip);
  EXPECT_LT(clip, field);
  EXPECT_NE(field, std::string::npos);
  EXPECT_LT(field, closing);
  EXPECT_NE(closing, std::string::npos);
}

TEST_F(Benchmark, Failures) {
  http.status = 500;
  Result<double> rtf = runBenchmark(env, 1, 11.0);
  ASSERT_FALSE(rtf.ok());
  EXPECT_EQ(rtf.error().message(), "HTTP 500 from whisper-server");

  http.status = 200;
  // Status goes back to 200 so that only the zero duration can fail the run.
  http.takes = Duration::zero();
  rtf = runBenchmark(env, 1, 11.0);
  ASSERT_FALSE(rtf.ok());
  EXPECT_EQ(rtf.error().message(), "zero wall time");

  // takes is still zero here, so the expected message shows the transport error is the one
  // reported.
  http.transportError = Error("Couldn't connect to server");
  rtf = runBenchmark(env, 1, 11.0);
  ASSERT_FALSE(rtf.ok());
  EXPECT_EQ(rtf.error().message(), "Couldn't connect to server");
}

class BenchmarkTask : public Benchmark {
 protected:
  void SetUp() override {
    net::ServiceRegistration reg;
    // An empty registration is enough for the fake; value() expects success, and the handle is
    // where the job's TXT updates arrive.
    handle = std::move(mdns.registerService(reg).value());
    // In order: the whisper-server port, the TXT before any speed figure, the handle to update it
    // through, the endpoint file, and the display host and model written into that file.
    job = {5123,
           {"path=/inference", "api=whisper.cpp", "model=m.bin", "version=1"},
           handle.get(),
           dir / "endpoint",
           "Studio-Mac.local",
           "m.bin",
           ""};
  }
  TempDir dir;
  FakeMdns mdns;
  std::unique_ptr<net::MdnsHandle> handle;
  BenchmarkJob job;
};

TEST_F(BenchmarkTask, SuccessReplacesTheTextAndRewritesTheFile) {
  // The log shows 11.00 s of audio, so rtf=5 means the fake's default delay is 2.2 s; rtf=5 is
  // appended after the existing TXT entries.
  benchmarkTask(env, job);
  ASSERT_EQ(mdns.texts().size(), 1u);
  EXPECT_EQ(mdns.texts()[0],
            (std::vector<std::string>{"path=/inference", "api=whisper.cpp", "model=m.bin", "version=1", "rtf=5"}));
  EXPECT_EQ(*readFile(job.endpointPath), "local=127.0.0.1:5123\ndisplay=Studio-Mac.local:5123\nmodel=m.bin\nrtf=5\n");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"hushbeacon: benchmark rtf=5.00 (11.00s of audio)"});
}

TEST_F(BenchmarkTask, FailureLeavesNoSpeedFigure) {
  http.status = 500;
  benchmarkTask(env, job);
  // A failed request publishes nothing and writes no endpoint file at all.
  EXPECT_TRUE(mdns.texts().empty());
  EXPECT_FALSE(std::filesystem::exists(job.endpointPath));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"hushbeacon: benchmark failed: HTTP 500 from whisper-server"});
}

TEST_F(BenchmarkTask, AnUnreadableClipSkipsTheRequest) {
  // The same 14-byte fmt body the table rejects, so the clip has no readable duration.
  std::string bad = riff(chunk("fmt ", fmtBody(1, 16000, 16).substr(0, 14)) + chunk("data", "xxxx"));
  env.clip = bad;
  benchmarkTask(env, job);
  EXPECT_TRUE(http.requests().empty());
  EXPECT_TRUE(mdns.texts().empty());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"hushbeacon: benchmark skipped: invalid WAV header"});
}

}  // namespace
}  // namespace hb::service
