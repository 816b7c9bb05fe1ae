/*
 * Measures whisper-server's speed. wavDurationSeconds walks the RIFF chunks of the clip to get its
 * length in seconds, runBenchmark posts the clip to the loopback server and divides that length by
 * the wall time, and benchmarkTask chains the two. A successful figure is logged, added to the
 * registration's TXT set and written into the endpoint file; formatRTF shortens the number
 * wherever it is shown.
 */
#include "service/benchmark.h"

#include <chrono>

#include "base/strings.h"
#include "service/advertise.h"

namespace hb::service {
namespace {

// Little-endian read; the caller must make sure off through off+3 are inside d.
std::uint32_t le32(std::span<const std::uint8_t> d, size_t off) {
  return static_cast<std::uint32_t>(d[off]) | static_cast<std::uint32_t>(d[off + 1]) << 8 |
         static_cast<std::uint32_t>(d[off + 2]) << 16 | static_cast<std::uint32_t>(d[off + 3]) << 24;
}

std::uint16_t le16(std::span<const std::uint8_t> d, size_t off) {
  return static_cast<std::uint16_t>(d[off] | d[off + 1] << 8);
}

// No bounds check of its own; callers rely on the size checks made before each call.
bool tagAt(std::span<const std::uint8_t> d, size_t off, std::string_view tag) {
  for (size_t i = 0; i < tag.size(); ++i) {
    if (d[off + i] != static_cast<std::uint8_t>(tag[i])) return false;
  }
  return true;
}

}  // namespace

Result<double> wavDurationSeconds(std::span<const std::uint8_t> data) {
  // The 44-byte minimum guarantees the tag reads at offsets 0 and 8 stay in range.
  if (data.size() < 44 || !tagAt(data, 0, "RIFF") || !tagAt(data, 8, "WAVE")) {
    return Error("not a WAV file");
  }
  // 64-bit values keep the byte-rate product from overflowing 32 bits.
  std::uint64_t channels = 0, sampleRate = 0, bitsPerSample = 0, dataSize = 0;
  size_t off = 12;
  // Checking off <= size first keeps the subtraction from wrapping. off can pass the end by one
  // after an odd-sized final chunk.
  while (off <= data.size() && data.size() - off >= 8) {
    std::uint64_t size = le32(data, off + 4);
    size_t body = off + 8;
    // A chunk whose declared size runs past the buffer ends the walk; whatever was found before it
    // is kept.
    if (size > data.size() - body) break;
    if (tagAt(data, off, "data")) {
      dataSize = size;
    } else if (tagAt(data, off, "fmt ") && size >= 16) {
      channels = le16(data, body + 2);
      sampleRate = le32(data, body + 4);
      bitsPerSample = le16(data, body + 14);
    }
    // Odd-sized chunks are followed by one pad byte.
    off = body + static_cast<size_t>(size) + (size % 2);
  }
  if (sampleRate == 0 || channels == 0 || bitsPerSample == 0 || dataSize == 0) {
    return Error("invalid WAV header");
  }
  // For the built-in clip, 16000 × 1 × 2 = 32000 bytes per second, and 352000 data bytes give 11.0
  // s. Bit depths below 8 give a byte rate of 0 and an error.
  std::uint64_t byteRate = sampleRate * channels * (bitsPerSample / 8);
  if (byteRate == 0) return Error("invalid WAV header");
  return static_cast<double>(dataSize) / static_cast<double>(byteRate);
}

Result<double> wavDurationSeconds(std::string_view data) {
  return wavDurationSeconds(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string formatRTF(double rtf) {
  // 10.0 becomes "10.00", then "10." once the zeros go, and finally "10": the zero loop stops at
  // the dot.
  std::string s = strformat("%.2f", rtf);
  while (!s.empty() && s.back() == '0') s.pop_back();
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

Result<double> runBenchmark(BenchmarkEnv& env, int port, double audioSec, std::stop_token stop) {
  net::MultipartForm form;
  // The clip goes in as the file part, and JSON is asked for as the response format.
  form.addFile("file", "canned.wav", "application/octet-stream", env.clip);
  form.addField("response_format", "json");

  net::HttpRequest req;
  req.method = "POST";
  req.url = strformat("http://127.0.0.1:%d/inference", port);
  req.headers.emplace_back("Content-Type", form.contentType());
  req.body = form.finish();
  req.timeout = std::chrono::seconds(120);
  req.connectTimeout = req.timeout;  // only the overall limit applies

  // The clock starts only once the request is built, so the time to assemble the form is not
  // counted.
  SteadyTime start = env.clock.now();
  Result<net::HttpResponse> resp = env.http.send(req, stop);
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) return Error(strformat("HTTP %d from whisper-server", resp->status));
  double wall = std::chrono::duration<double>(env.clock.now() - start).count();
  // Guards the division below against a clock that shows no elapsed time.
  if (!(wall > 0)) return Error("zero wall time");
  // 11.0 s of audio transcribed in 2.2 s gives an rtf of 5.
  return audioSec / wall;
}

void benchmarkTask(BenchmarkEnv& env, const BenchmarkJob& job, std::stop_token stop) {
  Result<double> audioSec = wavDurationSeconds(env.clip);
  if (!audioSec.ok()) {
    env.log.printf("hushbeacon: benchmark skipped: %s", audioSec.error().message().c_str());
    return;
  }
  Result<double> rtf = runBenchmark(env, job.port, *audioSec, stop);
  if (!rtf.ok()) {
    env.log.printf("hushbeacon: benchmark failed: %s", rtf.error().message().c_str());
    return;
  }
  env.log.printf("hushbeacon: benchmark rtf=%.2f (%.2fs of audio)", *rtf, *audioSec);
  // Without a registration, only the endpoint file learns the figure.
  if (job.registration != nullptr) job.registration->setText(textWithRTF(job.baseText, *rtf));
  // The endpoint file gains its rtf line only here, after a successful run.
  writeEndpointFile(env.log, job.endpointPath, job.port, job.displayHost, job.modelName, job.cpu, *rtf, job.displayPort,
                    job.fingerprint);
}

}  // namespace hb::service
