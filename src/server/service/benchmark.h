// The speed benchmark: one transcription of the built-in clip against the
// freshly started whisper-server, published as a real-time factor (seconds of
// audio per second of wall time; larger is faster).
#pragma once

#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "net/http_client.h"
#include "net/mdns_registrar.h"

namespace hb::service {

// The built-in clip: 11.0 s of 16 kHz mono 16-bit PCM in a RIFF WAVE file
// (fmt at 12, a LIST INFO chunk at 36, data at 70). Embedded at build time.
std::string_view cannedWAV();

// Seconds of audio in a WAV file: data size / byte rate. "not a WAV file" for
// a buffer without the RIFF/WAVE marks, "invalid WAV header" when no usable
// fmt or data chunk was found. Never reads past `data`.
Result<double> wavDurationSeconds(std::span<const std::uint8_t> data);
Result<double> wavDurationSeconds(std::string_view data);

// Two decimals, then trailing "0"s and then trailing "."s removed: 12.5 -> "12.5",
// 3.0 -> "3", 0.456 -> "0.46", 0.001 -> "0".
std::string formatRTF(double rtf);

// What the benchmark uses. All references outlive the calls.
struct BenchmarkEnv {
  net::HttpClient& http;
  Clock& clock;  // measures the wall time of the request
  Logger& log;
  std::string_view clip;  // the WAV sent; cannedWAV() in the program
};

// Posts the clip to http://127.0.0.1:<port>/inference and returns audioSec
// divided by the wall time of the exchange.
Result<double> runBenchmark(BenchmarkEnv& env, int port, double audioSec, std::stop_token stop = {});

// What the serve run hands the benchmark task when it starts it.
struct BenchmarkJob {
  int port = 0;
  std::vector<std::string> baseText;
  net::MdnsHandle* registration = nullptr;  // outlives the task
  std::string endpointPath;
  std::string displayHost;
  std::string modelName;
  std::string cpu;
  int displayPort = 0;      // the advertised port, for the endpoint file's display line
  std::string fingerprint;  // the front's key, for the endpoint file
};

// The background task: measure once; on success log the figure, replace the
// registration's TXT set (base + "rtf=...") and rewrite the endpoint file with
// the rtf line. Failures are only logged.
void benchmarkTask(BenchmarkEnv& env, const BenchmarkJob& job, std::stop_token stop = {});

}  // namespace hb::service
