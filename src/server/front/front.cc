#include "server/front/front.h"

#include <httplib.h>
#include <malloc.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace hb::front {
namespace {

constexpr const char* kJson = "application/json";
constexpr time_t kClientIoSeconds = 30;
// A transcription waits for those before it; this bounds the whole wait.
constexpr time_t kUpstreamReadSeconds = 600;
// Threads beyond the held transcriptions, for probes, pairing and refusals.
constexpr int kSpareThreads = 4;

std::string errorBody(std::string_view reason) { return nlohmann::json{{"error", reason}}.dump(); }

void refuse(httplib::Response& res, int status, std::string_view reason) {
  res.status = status;
  res.set_content(errorBody(reason), kJson);
}

// Reads the raw body through `receiver`. httplib picks its multipart parser
// by the Content-Type and would hand over parts, not the bytes that are to
// go on unchanged; so the type is hidden from it for the read. The request
// is httplib's own mutable object, passed to handlers as const.
bool readRaw(const httplib::Request& req, const httplib::ContentReader& reader, httplib::ContentReceiver receiver) {
  auto& headers = const_cast<httplib::Request&>(req).headers;  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  const auto type = headers.find("Content-Type");
  std::string saved;
  if (type != headers.end()) {
    saved = type->second;
    headers.erase(type);
  }
  const bool ok = reader(std::move(receiver));
  if (!saved.empty()) headers.emplace("Content-Type", saved);
  return ok;
}

// Reads and drops the body, so that the answer is not cut off by a reset
// while the client is still sending; httplib stops at the body cap.
void drain(const httplib::Request& req, const httplib::ContentReader& reader) {
  (void)readRaw(req, reader, [](const char*, size_t) { return true; });
}

// The token of an "Authorization: Bearer <token>" header; empty without one.
std::string bearerToken(const httplib::Request& req) {
  const std::string value = req.get_header_value("Authorization");
  constexpr std::string_view kScheme = "bearer ";
  if (value.size() <= kScheme.size()) return "";
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (static_cast<char>(std::tolower(static_cast<unsigned char>(value[i]))) != kScheme[i]) return "";
  }
  return std::string(trimSpace(std::string_view(value).substr(kScheme.size())));
}

bool declaredTooLarge(const httplib::Request& req, size_t limit) {
  if (!req.has_header("Content-Length")) return false;
  return req.get_header_value<std::uint64_t>("Content-Length") > limit;
}

void passOn(const httplib::Result& up, httplib::Response& res) {
  if (!up) {
    refuse(res, 502, "transcription server unavailable");
    return;
  }
  res.status = up->status;
  const std::string type = up->get_header_value("Content-Type");
  res.set_content(up->body, type.empty() ? "text/plain" : type.c_str());
}

}  // namespace

// Counts one held transcription for as long as it lives.
class Front::Hold {
 public:
  explicit Hold(Front& front) : front_(front) {}
  ~Hold() { front_.release(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  Front& front_;
};

Front::Front(Logger& log, FrontOptions options) : log_(log), options_(std::move(options)) {}

Front::~Front() { close(); }

bool Front::tryHold() {
  {
    std::lock_guard lock(heldMu_);
    if (held_ >= 1 + options_.maxWaiting) return false;
    ++held_;
  }
  heldCv_.notify_all();
  return true;
}

void Front::release() {
  bool idle = false;
  {
    std::lock_guard lock(heldMu_);
    idle = --held_ == 0;
  }
  heldCv_.notify_all();
  // Request bodies are large and come rarely: once nothing is held, the heap
  // they grew goes back to the system instead of staying resident.
  if (idle) (void)malloc_trim(0);
}

int Front::held() {
  std::lock_guard lock(heldMu_);
  return held_;
}

int Front::waitForChange(int seen, std::stop_token stop) {
  std::unique_lock lock(heldMu_);
  heldCv_.wait(lock, stop, [&] { return held_ != seen; });
  return held_;
}

Result<int> Front::open(const std::string& host, int port, int upstreamPort) {
  upstreamPort_ = upstreamPort;
  if (options_.key) {
    Result<PKey> key = options_.key();
    if (!key.ok()) return Error::wrap("front", key.error());
    key_ = std::move(key.value());
    fingerprint_ = keyFingerprint(key_.get());
    Result<Cert> cert = selfSignedCertificate(key_.get());
    if (!cert.ok()) return Error::wrap("front", cert.error());
    auto tls = std::make_unique<httplib::SSLServer>(cert->get(), key_.get());
    if (!tls->is_valid() || SSL_CTX_set_min_proto_version(tls->ssl_context(), TLS1_3_VERSION) != 1) {
      return Error("front: TLS setup failed");
    }
    server_ = std::move(tls);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  upstream_ = std::make_unique<httplib::Client>("127.0.0.1", upstreamPort);
  // A connection per transcription: whisper-server writes an answer's header
  // and body apart with Nagle's rule on, so on a kept-alive connection the
  // body waits for our delayed ACK (40 ms). A fresh connection is acked at
  // once, and costs a tenth of a millisecond on loopback.
  upstream_->set_keep_alive(false);
  // The same holds the other way: our header and body go out in separate writes.
  upstream_->set_tcp_nodelay(true);
  upstream_->set_connection_timeout(5);
  upstream_->set_read_timeout(kUpstreamReadSeconds);
  upstream_->set_write_timeout(kClientIoSeconds);

  const int threads = 1 + options_.maxWaiting + kSpareThreads;
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  server_->set_payload_max_length(options_.maxBody);
  server_->set_tcp_nodelay(true);
  server_->set_read_timeout(kClientIoSeconds);
  server_->set_write_timeout(kClientIoSeconds);
  route();

  const int bound = port == 0 ? server_->bind_to_any_port(host) : (server_->bind_to_port(host, port) ? port : -1);
  if (bound <= 0) return Error(strformat("front: cannot listen on %s port %d", host.c_str(), port));
  // httplib's stop() does nothing to a server that is not running yet, so
  // open() returns only once it runs (or has given up).
  auto ended = std::make_shared<std::atomic<bool>>(false);
  listener_ = std::thread([this, ended] {
    server_->listen_after_bind();
    *ended = true;
  });
  while (!server_->is_running() && !*ended) std::this_thread::yield();
  if (*ended) return Error(strformat("front: listening on %s port %d ended at once", host.c_str(), bound));
  return bound;
}

void Front::route() {
  server_->Get("/", [this](const httplib::Request&, httplib::Response& res) {
    httplib::Client probe("127.0.0.1", upstreamPort_);
    probe.set_connection_timeout(5);
    probe.set_tcp_nodelay(true);
    probe.set_read_timeout(kClientIoSeconds);
    passOn(probe.Get("/"), res);
  });

  server_->Post("/inference",
                [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                  if (declaredTooLarge(req, options_.maxBody)) {
                    refuse(res, 413, "request body too large");
                    res.set_header("Connection", "close");
                    return;
                  }
                  if (options_.pairing != nullptr && !options_.pairing->authorize(bearerToken(req))) {
                    drain(req, reader);
                    refuse(res, 401, "pairing required");
                    res.set_header("WWW-Authenticate", "Bearer");
                    return;
                  }
                  if (!tryHold()) {
                    drain(req, reader);
                    refuse(res, 503, "busy");
                    res.set_header("Retry-After", "1");
                    return;
                  }
                  Hold hold(*this);
                  std::string body;
                  if (!readRaw(req, reader, [&](const char* data, size_t size) {
                        if (body.size() + size > options_.maxBody) return false;
                        body.append(data, size);
                        return true;
                      })) {
                    refuse(res, body.size() >= options_.maxBody ? 413 : 400, "request body not received");
                    res.set_header("Connection", "close");
                    return;
                  }
                  const std::string type = req.get_header_value("Content-Type");
                  httplib::Headers headers;
                  std::lock_guard lock(upstreamMu_);
                  passOn(upstream_->Post("/inference", headers, body, type.c_str()), res);
                });

  server_->Post("/pair",
                [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                  if (options_.pairing == nullptr) {
                    drain(req, reader);
                    res.status = 404;
                    return;
                  }
                  if (declaredTooLarge(req, kMaxPairBodyBytes)) {
                    refuse(res, 413, "request body too large");
                    res.set_header("Connection", "close");
                    return;
                  }
                  std::string body;
                  if (!readRaw(req, reader, [&](const char* data, size_t size) {
                        if (body.size() + size > kMaxPairBodyBytes) return false;
                        body.append(data, size);
                        return true;
                      })) {
                    refuse(res, 413, "request body too large");
                    res.set_header("Connection", "close");
                    return;
                  }
                  Result<PairRequest> asked = parsePairRequest(body);
                  if (!asked.ok()) {
                    refuse(res, 400, asked.error().message());
                    return;
                  }
                  Result<std::string> token = options_.pairing->redeem(asked->code, asked->client);
                  if (!token.ok()) {
                    log_.printf("hushbeacon: pairing refused: %s", token.error().message().c_str());
                    refuse(res, 403, token.error().message());
                    return;
                  }
                  log_.printf("hushbeacon: paired client %s", quote(cleanClientName(asked->client)).c_str());
                  res.status = 200;
                  res.set_content(nlohmann::json{{"token", *token}}.dump(), kJson);
                });
}

void Front::close() {
  if (server_) server_->stop();
  if (listener_.joinable()) listener_.join();
}

}  // namespace hb::front
