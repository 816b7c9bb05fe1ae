// Small HTTP servers on 127.0.0.1 for the client's integration tests: a fake
// whisper.cpp server and a fake OpenAI-style server, each recording the
// requests it was sent, and a listener that never answers.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hb::app::testing {

// One httplib server on an ephemeral loopback port, run on its own thread.
class LoopbackServer {
 public:
  LoopbackServer() {
    // Recorded before the reply goes out, so a client that has its answer
    // always finds its request in the log.
    srv_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      log_.push_back(req.method + " " + req.path);
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  ~LoopbackServer() { stop(); }

  httplib::Server& server() { return srv_; }
  void start() {
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void stop() {
    if (thread_.joinable()) {
      srv_.stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // "GET /path" for every request answered so far.
  std::vector<std::string> log() const {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> log_;
};

// Answers like whisper.cpp's whisper-server: a root page naming itself and
// "/inference", 404 for every other GET, and JSON {"text": ...} for a
// well-formed multipart POST to /inference.
class FakeWhisperServer : public LoopbackServer {
 public:
  struct Upload {
    std::string fileName, fileType, responseFormat, language;
    std::size_t fileSize = 0;
  };

  // Set before requests are made.
  int status = 200;
  std::string replyBody = R"({"text": " hello world\n"})";

  Upload lastUpload() const {
    std::lock_guard lock(uploadMu_);
    return last_;
  }

  FakeWhisperServer() {
    server().Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<html><head><title>Whisper.cpp Server</title></head><body>"
          "<h1>Whisper.cpp Server</h1><form action=\"/inference\" method=\"POST\"></form>"
          "</body></html>",
          "text/html");
    });
    server().Post("/inference", [this](const httplib::Request& req, httplib::Response& res) {
      if (!req.is_multipart_form_data() || !req.has_file("file")) {
        res.status = 400;
        res.set_content(R"({"error": "no file"})", "application/json");
        return;
      }
      auto file = req.get_file_value("file");
      {
        std::lock_guard lock(uploadMu_);
        last_.fileName = file.filename;
        last_.fileType = file.content_type;
        last_.fileSize = file.content.size();
        last_.responseFormat = req.get_file_value("response_format").content;
        last_.language = req.has_file("language") ? req.get_file_value("language").content : "";
      }
      res.status = status;
      res.set_content(replyBody, "application/json");
    });
    start();
  }

 private:
  mutable std::mutex uploadMu_;
  Upload last_;
};

// Answers like an OpenAI-style server under /v1: a configurable model list
// and a transcription endpoint that echoes the model it was asked for.
class FakeOpenAIServer : public LoopbackServer {
 public:
  std::string models = R"({"object": "list", "data": []})";

  FakeOpenAIServer() {
    server().Get("/v1/models", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(models, "application/json");
    });
    server().Post("/v1/audio/transcriptions", [](const httplib::Request& req, httplib::Response& res) {
      std::string model = req.get_file_value("model").content;
      res.set_content("{\"text\": \"model is " + model + "\"}", "application/json");
    });
    start();
  }
};

// A TCP listener on loopback that never accepts: connections complete in the
// kernel's backlog, requests are taken in, and no byte ever comes back.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Without a listening socket the probes would go to port 0 and fail fast,
    // which is not the silence the tests are about.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 64) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

}  // namespace hb::app::testing
