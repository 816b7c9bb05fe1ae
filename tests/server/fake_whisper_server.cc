// A stand-in for whisper-server in tests: same arguments, same two HTTP
// routes, plus knobs (environment variables) for the ways a real one fails.
//
//   FAKE_WHISPER_RECORD=<file>      append "pid=<pid>", "args=<args>" at start and one
//                                   "inference ..." line per transcription request
//   FAKE_WHISPER_NO_LISTEN=1        never listen
//   FAKE_WHISPER_EXIT_STATUS=<n>    exit with status n ...
//   FAKE_WHISPER_EXIT_AFTER_MS=<m>  ... m ms after it started listening (default: at
//                                   once, without listening)
//   FAKE_WHISPER_DELAY_MS=<d>       answer /inference after d ms
//   FAKE_WHISPER_STATUS=<s>         answer /inference with status s
//   FAKE_WHISPER_IGNORE_TERM=1      ignore SIGTERM and SIGINT (only SIGKILL ends it)
//   FAKE_WHISPER_GPU=<name>         say at start, as ggml's Vulkan backend does, that
//                                   the GPU <name> runs the model (unless --no-gpu,
//                                   which may follow the thirteen arguments); without
//                                   it, say that no GPU was found
//
// Whatever happens, it ends itself after FAKE_WHISPER_MAX_LIFE_MS (default
// 120000) so that a failed test leaves no process behind. Bad arguments: 64.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

long envNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

void record(const std::string& line) {
  const char* path = std::getenv("FAKE_WHISPER_RECORD");
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

void exitAfter(long ms, int status) {
  std::thread([ms, status] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::fflush(nullptr);
    ::_exit(status);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  const char* fixed[] = {"--no-flash-attn", "--no-context", "--suppress-nst", "--entropy-thold", "2.8",
                         "--logprob-thold", "-1.25"};
  const bool noGpu = argc == 15 && std::strcmp(argv[14], "--no-gpu") == 0;
  bool ok = (argc == 14 || noGpu) && std::strcmp(argv[1], "--model") == 0 && std::strcmp(argv[3], "--host") == 0 &&
            std::strcmp(argv[5], "--port") == 0;
  for (int i = 0; ok && i < 7; ++i) ok = std::strcmp(argv[7 + i], fixed[i]) == 0;
  char* end = nullptr;
  long port = ok ? std::strtol(argv[6], &end, 10) : -1;
  if (!ok || *end != '\0' || port <= 0 || port > 65535) {
    std::fprintf(stderr, "fake-whisper-server: bad arguments\n");
    return 64;
  }
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
  record("pid=" + std::to_string(::getpid()));
  record("args=" + args);

  if (envNumber("FAKE_WHISPER_IGNORE_TERM", 0) != 0) {
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
  }
  exitAfter(envNumber("FAKE_WHISPER_MAX_LIFE_MS", 120000), 70);
  long exitStatus = envNumber("FAKE_WHISPER_EXIT_STATUS", -1);
  long exitAfterMs = envNumber("FAKE_WHISPER_EXIT_AFTER_MS", 0);
  if (exitStatus >= 0 && exitAfterMs <= 0) return static_cast<int>(exitStatus);
  // The start-up lines a serve run reads the device from, written before
  // listening, as whisper-server does while it loads the model.
  const char* gpu = std::getenv("FAKE_WHISPER_GPU");
  if (gpu != nullptr && *gpu != '\0' && !noGpu) {
    std::fprintf(stderr, "ggml_vulkan: Found 1 Vulkan devices:\n");
    std::fprintf(stderr, "ggml_vulkan: 0 = %s (fake driver) | uma: 0 | fp16: 1 | warp size: 32\n", gpu);
    std::fprintf(stderr, "whisper_backend_init_gpu: using Vulkan0 backend\n");
  } else {
    std::fprintf(stderr, "whisper_backend_init_gpu: no GPU found\n");
  }
  std::fflush(stderr);
  if (envNumber("FAKE_WHISPER_NO_LISTEN", 0) != 0) {
    for (;;) ::pause();
  }

  httplib::Server svr;
  svr.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<html><head><title>whisper.cpp server</title></head>"
        "<body><h1>Whisper.cpp</h1><p>POST audio to /inference</p></body></html>",
        "text/html; charset=utf-8");
  });
  const long delayMs = envNumber("FAKE_WHISPER_DELAY_MS", 0);
  const long status = envNumber("FAKE_WHISPER_STATUS", 200);
  svr.Post("/inference", [&](const httplib::Request& req, httplib::Response& res) {
    httplib::MultipartFormData file = req.get_file_value("file");
    httplib::MultipartFormData format = req.get_file_value("response_format");
    record("inference file=" + file.filename + " type=" + file.content_type +
           " bytes=" + std::to_string(file.content.size()) + " response_format=" + format.content);
    if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    res.status = static_cast<int>(status);
    if (status == 200) {
      res.set_content("{\"text\":\" hello world\\n\"}", "application/json");
    } else {
      res.set_content("{\"error\":\"failed\"}", "application/json");
    }
  });
  if (!svr.bind_to_port(argv[4], static_cast<int>(port))) {
    std::fprintf(stderr, "fake-whisper-server: cannot bind %s:%ld\n", argv[4], port);
    return 1;
  }
  if (exitStatus >= 0) exitAfter(exitAfterMs, static_cast<int>(exitStatus));
  svr.listen_after_bind();
  return 0;
}
