// The threaded wrappers (the responder's handles, MdnsBrowser) on a fake
// transport and a fake clock: what they send, from which thread they report,
// and what happens at shutdown.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fake_mdns_transport.h"
#include "net/mdns_browser.h"
#include "net/mdns_responder.h"
#include "testing/fake_clock.h"
#include "testing/recording_logger.h"

namespace hb::net {
namespace {

using namespace std::chrono_literals;
using testing::FakeMdnsTransport;
using testing::question;
using testing::SentPacket;

// The registered address is eth0's; wlan0 holds one of its own.
const MdnsLink kEth0{2, IpFamily::v4, "eth0", {*IpAddress::parse("10.0.0.5")}};
const MdnsLink kWlan{3, IpFamily::v4, "wlan0", {*IpAddress::parse("192.168.7.2")}};

ServiceRegistration registration() {
  ServiceRegistration r;
  r.instance = "Studio";
  r.serviceType = "_whisper._tcp";
  r.domain = "local.";
  r.port = 8080;
  r.host = "Studio-Mac";
  r.addresses = {"10.0.0.5"};
  r.txt = {"path=/inference", "version=1"};
  return r;
}

// Hands out one fake transport per open and remembers the last one.
struct Transports {
  FakeMdnsTransport* last = nullptr;
  std::vector<std::vector<std::string>> opened;  // interface lists asked for
  std::optional<Error> fail;
  MdnsTransportFactory factory() {
    return [this](const std::vector<std::string>& interfaces) -> Result<std::unique_ptr<MdnsTransport>> {
      opened.push_back(interfaces);
      if (fail) return *fail;
      auto t = std::make_unique<FakeMdnsTransport>(std::vector<MdnsLink>{kEth0});
      last = t.get();
      return std::unique_ptr<MdnsTransport>(std::move(t));
    };
  }
};

bool hasTxt(const SentPacket& p, const std::vector<std::string>& txt) {
  for (const auto& r : p.message.answers) {
    if (r.type == dns::kTypeTxt && r.text == txt) return true;
  }
  return false;
}

TEST(MdnsResponderThreads, AnnouncesAnswersUpdatesAndSaysGoodbyeBeforeShutdownReturns) {
  hb::testing::RecordingLogger log;
  hb::testing::FakeClock clock;
  Transports transports;
  MdnsResponder responder(log, &clock, transports.factory());
  auto reg = registration();
  reg.interfaces = {"eth0"};
  auto handle = responder.registerService(reg);
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  ASSERT_EQ(transports.opened, (std::vector<std::vector<std::string>>{{"eth0"}}));
  FakeMdnsTransport& t = *transports.last;
  // The first announcement goes out before registerService returns.
  ASSERT_EQ(t.sent().size(), 1u);
  EXPECT_EQ(t.sent()[0].message.answers.size(), 5u);

  // The second announcement follows one second later.
  clock.advance(1s);
  t.wake();
  ASSERT_TRUE(t.waitForCount(2));
  EXPECT_EQ(t.sent()[1].message.answers.size(), 5u);

  // A query is answered on the responder's thread.
  DnsMessage q;
  q.questions.push_back(question("Studio._whisper._tcp.local.", dns::kTypeSrv));
  clock.advance(2s);
  t.inject(kEth0, q);
  EXPECT_TRUE(t.waitForSent(
      [](const SentPacket& p) { return p.message.answers.size() == 1 && p.message.answers[0].type == dns::kTypeSrv; }));

  // The new TXT set is announced before setText returns.
  auto txt = reg.txt;
  txt.push_back("rtf=2.50");
  (*handle)->setText(txt);
  const auto sent = t.sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(hasTxt(sent.back(), txt));
  EXPECT_TRUE(sent.back().message.answers[0].cacheFlush);

  (*handle)->shutdown();
  const auto after = t.sent();
  ASSERT_FALSE(after.empty());
  for (const auto& r : after.back().message.answers) EXPECT_EQ(r.ttl, 0u);
  EXPECT_EQ(after.back().message.answers.size(), 5u);
  EXPECT_TRUE(hasTxt(after.back(), txt));  // the goodbye withdraws the current TXT

  // Nothing more after shutdown: a second shutdown and a setText are no-ops.
  (*handle)->shutdown();
  (*handle)->setText(reg.txt);
  EXPECT_EQ(t.sent().size(), after.size());
}

TEST(MdnsResponderThreads, AnnouncesOnAnInterfaceThatComesUpLater) {
  hb::testing::RecordingLogger log;
  hb::testing::FakeClock clock;
  Transports transports;
  MdnsResponder responder(log, &clock, transports.factory());
  auto handle = responder.registerService(registration());
  ASSERT_TRUE(handle.ok());
  FakeMdnsTransport& t = *transports.last;
  t.linksOnRescan({kEth0, kWlan});
  clock.advance(kMdnsRescanInterval);
  t.wake();
  // Four service records; the registered address is eth0's, not wlan0's.
  EXPECT_TRUE(t.waitForSent([](const SentPacket& p) { return p.link == kWlan && p.message.answers.size() == 4; }));
  (*handle)->shutdown();
  int goodbyes = 0;
  for (const auto& p : t.sent()) {
    if (!p.message.answers.empty() && p.message.answers[0].ttl == 0) ++goodbyes;
  }
  EXPECT_EQ(goodbyes, 2);  // one per link
}

TEST(MdnsResponderThreads, RefusesBeforeOpeningAnythingAndPassesTransportErrorsOn) {
  hb::testing::RecordingLogger log;
  hb::testing::FakeClock clock;
  Transports transports;
  MdnsResponder responder(log, &clock, transports.factory());
  auto bad = registration();
  bad.port = 0;
  auto r = responder.registerService(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "port 0");
  EXPECT_TRUE(transports.opened.empty());

  transports.fail = Error("no interface to join the multicast group on");
  r = responder.registerService(registration());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no interface to join the multicast group on");
}

// Records events with the thread they arrived on; resolves what it finds.
class Listener final : public MdnsBrowserListener {
 public:
  MdnsBrowser* browser = nullptr;
  void serviceFound(const std::string& instance) override {
    add("found " + instance);
    browser->resolve(instance, 5s);  // allowed from inside a listener call
  }
  void serviceRemoved(const std::string& instance) override { add("removed " + instance); }
  void serviceResolved(const MdnsResolvedService& s) override {
    add("resolved " + s.instance + " " + s.host + " " + std::to_string(s.port));
  }
  void resolutionFailed(const std::string& instance) override { add("failed " + instance); }

  bool waitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return events_.size() >= n; });
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  void add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<std::thread::id> threads_;
};

DnsMessage announcement(std::uint32_t ttl) {
  DnsMessage m;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  DnsRecord ptr;
  ptr.name = DnsName::parse("_whisper._tcp.local.").value();
  ptr.type = dns::kTypePtr;
  ptr.ttl = ttl;
  ptr.target = DnsName::parse("Kitchen._whisper._tcp.local.").value();
  m.answers.push_back(ptr);
  DnsRecord srv;
  srv.name = ptr.target;
  srv.type = dns::kTypeSrv;
  srv.ttl = ttl;
  srv.port = 9000;
  srv.target = DnsName::parse("kitchen.local.").value();
  m.additionals.push_back(srv);
  DnsRecord txt = srv;
  txt.type = dns::kTypeTxt;
  txt.text = {"model=tiny"};
  m.additionals.push_back(txt);
  DnsRecord a;
  a.name = srv.target;
  a.type = dns::kTypeA;
  a.ttl = ttl;
  a.address = IpAddress::v4(10, 0, 0, 7);
  m.additionals.push_back(a);
  return m;
}

TEST(MdnsBrowserThreads, ReportsOnItsOwnThreadAndStopsCleanly) {
  hb::testing::RecordingLogger log;
  hb::testing::FakeClock clock;
  Transports transports;
  Listener listener;
  MdnsBrowser browser(log, listener, &clock, {}, transports.factory());
  listener.browser = &browser;
  ASSERT_TRUE(browser.start().ok());
  FakeMdnsTransport& t = *transports.last;
  EXPECT_TRUE(t.waitForSent([](const SentPacket& p) {
    return p.message.questions.size() == 1 && p.message.questions[0].type == dns::kTypePtr;
  }));

  t.inject(kEth0, announcement(3200), "10.0.0.7");
  ASSERT_TRUE(listener.waitFor(2));
  EXPECT_EQ(listener.events(), (std::vector<std::string>{"found Kitchen", "resolved Kitchen kitchen.local. 9000"}));
  for (auto id : listener.threads()) EXPECT_NE(id, std::this_thread::get_id());

  t.inject(kEth0, announcement(0), "10.0.0.7");  // goodbye: gone one second later
  ASSERT_TRUE(t.waitDrained());
  clock.advance(1s);
  t.wake();
  ASSERT_TRUE(listener.waitFor(3));
  EXPECT_EQ(listener.events().back(), "removed Kitchen");

  browser.stop();                  // joins the thread and closes the transport
  browser.resolve("Kitchen", 5s);  // harmless after stop
  EXPECT_EQ(listener.events().size(), 3u);
  // A new start opens a fresh transport and finds the service again from scratch.
  ASSERT_TRUE(browser.start().ok());
  transports.last->inject(kEth0, announcement(3200), "10.0.0.7");
  ASSERT_TRUE(listener.waitFor(5));
  EXPECT_EQ(listener.events()[3], "found Kitchen");
  browser.stop();
}

TEST(MdnsBrowserThreads, StartFailsWhenNoTransportOpens) {
  hb::testing::RecordingLogger log;
  Transports transports;
  transports.fail = Error("no interface to join the multicast group on");
  Listener listener;
  MdnsBrowser browser(log, listener, nullptr, {}, transports.factory());
  auto st = browser.start();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "mDNS browse: no interface to join the multicast group on");
}

}  // namespace
}  // namespace hb::net
