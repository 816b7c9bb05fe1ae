// The front: what the network reaches of a serving machine.
//
// whisper-server listens on loopback only; the front listens on the
// advertised address and passes exactly two requests to it, the readiness
// probe `GET /` and `POST /inference`. Everything else (its model loading
// endpoint included) answers 404. It speaks TLS 1.3 with the server's own
// key, or plain HTTP when told to, caps request bodies, holds at most one
// running and a few waiting transcriptions (503 with Retry-After beyond),
// and, when pairing is required, lets only token holders transcribe and
// sells tokens for the one-time code at `POST /pair`.
//
// Threading: open() and close() from one thread; held() and waitForChange()
// from any. Requests are served on the front's own pool of threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.h"
#include "server/front/pairing.h"
#include "server/front/server_key.h"
#include "service/ports.h"

namespace httplib {
class Server;
class Client;
}  // namespace httplib

namespace hb::front {

inline constexpr size_t kMaxBodyBytes = size_t{64} << 20;
inline constexpr size_t kMaxPairBodyBytes = 4096;
// Transcriptions held beyond the one that runs; more are turned away.
inline constexpr int kMaxWaiting = 8;

struct FrontOptions {
  // Gives the key to speak TLS with, when the front opens (so that a run
  // that fails its earlier checks makes no key); none: plain HTTP.
  std::function<Result<PKey>()> key;
  // Set: clients must pair and present their token.
  Pairing* pairing = nullptr;
  size_t maxBody = kMaxBodyBytes;
  int maxWaiting = kMaxWaiting;
};

class Front final : public service::FrontDoor {
 public:
  Front(Logger& log, FrontOptions options);
  ~Front() override;
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  Result<int> open(const std::string& host, int port, int upstreamPort) override;
  // Known once open() succeeded.
  std::string fingerprint() const override { return fingerprint_; }
  int held() override;
  int waitForChange(int seen, std::stop_token stop) override;
  void close() override;

 private:
  class Hold;
  void route();
  bool tryHold();
  void release();

  Logger& log_;
  FrontOptions options_;
  PKey key_;
  std::string fingerprint_;
  int upstreamPort_ = 0;
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<httplib::Client> upstream_;  // used under upstreamMu_
  std::mutex upstreamMu_;
  std::thread listener_;

  std::mutex heldMu_;
  std::condition_variable_any heldCv_;
  int held_ = 0;
};

}  // namespace hb::front
