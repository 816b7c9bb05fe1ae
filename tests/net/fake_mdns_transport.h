// An MdnsTransport for unit tests: datagrams are injected by the test, sent
// packets are recorded (parsed), and nothing touches a network. poll() blocks
// until a datagram is injected or wake() is called; it ignores its timeout,
// because tests move time with a FakeClock and then call wake().
// Thread-safe: the owner's loop thread polls while the test injects and waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "mdns_test_util.h"
#include "net/mdns_transport.h"

namespace hb::net::testing {

class FakeMdnsTransport final : public MdnsTransport {
 public:
  explicit FakeMdnsTransport(std::vector<MdnsLink> links) : links_(std::move(links)) {}

  std::vector<MdnsLink> links() const override {
    std::lock_guard lock(mu_);
    return links_;
  }

  void poll(Duration, const std::function<void(const MdnsDatagram&)>& onDatagram) override {
    std::deque<Incoming> batch;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !inbox_.empty() || woken_; });
      woken_ = false;
      batch.swap(inbox_);
      delivering_ = true;
    }
    for (const auto& in : batch) onDatagram(datagram(in.link, in.bytes, in.source.c_str(), in.port));
    std::lock_guard lock(mu_);
    delivering_ = false;
    cv_.notify_all();
  }

  void wake() override {
    std::lock_guard lock(mu_);
    woken_ = true;
    cv_.notify_all();
  }

  bool rescan() override {
    std::lock_guard lock(mu_);
    ++rescans_;
    if (nextLinks_.empty()) return false;
    links_ = std::move(nextLinks_);
    nextLinks_.clear();
    return true;
  }

  void sendMulticast(const MdnsLink& link, std::span<const std::uint8_t> packet) override {
    std::lock_guard lock(mu_);
    sink_.sendMulticast(link, packet);
    cv_.notify_all();
  }
  void sendUnicast(const MdnsLink& link, const IpAddress& to, std::uint16_t port,
                   std::span<const std::uint8_t> packet) override {
    std::lock_guard lock(mu_);
    sink_.sendUnicast(link, to, port, packet);
    cv_.notify_all();
  }

  // ---- test side ----
  void inject(const MdnsLink& link, const DnsMessage& m, const char* source = "10.0.0.9",
              std::uint16_t port = kMdnsPort) {
    std::lock_guard lock(mu_);
    inbox_.push_back({link, encodeDnsMessage(m), source, port});
    cv_.notify_all();
  }
  // Waits until at least `n` packets were sent.
  bool waitForCount(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return sink_.sent.size() >= n; });
  }
  // Waits until the loop thread has handled every injected datagram.
  bool waitDrained() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return inbox_.empty() && !delivering_; });
  }
  // The links the next rescan() reports.
  void linksOnRescan(std::vector<MdnsLink> links) {
    std::lock_guard lock(mu_);
    nextLinks_ = std::move(links);
  }
  std::vector<SentPacket> sent() const {
    std::lock_guard lock(mu_);
    return sink_.sent;
  }
  // Waits (a synchronisation, not a timed sleep) until a sent packet
  // satisfies `pred`; false if the loop thread never produced one.
  bool waitForSent(const std::function<bool(const SentPacket&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& p : sink_.sent) {
        if (pred(p)) return true;
      }
      return false;
    });
  }

 private:
  struct Incoming {
    MdnsLink link;
    std::vector<std::uint8_t> bytes;
    std::string source;
    std::uint16_t port;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<MdnsLink> links_, nextLinks_;
  std::deque<Incoming> inbox_;
  bool woken_ = false;
  bool delivering_ = false;
  int rescans_ = 0;
  RecordingSink sink_;
};

}  // namespace hb::net::testing
