// The mDNS adapter over our querier on a fake transport: events cross from the
// querier's thread to the main loop, and none of a stopped search gets through.
#include "app/linux/mdns_service_browser.h"

#include <gtest/gtest.h>

#include "../net/fake_mdns_transport.h"
#include "testing/fake_main_loop.h"
#include "testing/recording_logger.h"

namespace hb::app {
namespace {

using namespace std::chrono_literals;
using net::DnsMessage;
using net::DnsName;
using net::DnsRecord;
using net::IpAddress;
using net::MdnsLink;
using net::testing::FakeMdnsTransport;
namespace dns = net::dns;

// The only link the fake transport is built with, so every injected packet arrives on it.
const MdnsLink kEth0{2, net::IpFamily::v4, "eth0"};

// One response carries everything a lookup needs: the PTR answer from the type to the instance,
// plus SRV, TXT and A records as additionals, all with the same TTL.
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
  // The TXT record copies the SRV record's name and TTL.
  DnsRecord txt = srv;
  txt.type = dns::kTypeTxt;
  txt.text = {"model=tiny", "rtf=4"};
  m.additionals.push_back(txt);
  DnsRecord a;
  a.name = srv.target;
  a.type = dns::kTypeA;
  a.ttl = ttl;
  a.address = IpAddress::v4(10, 0, 0, 7);
  m.additionals.push_back(a);
  return m;
}

// Records each callback as text together with the thread it ran on.
class Recorder final : public ServiceBrowserEvents {
 public:
  void serviceFound(const std::string& i) override { add("found " + i); }
  void serviceRemoved(const std::string& i) override { add("removed " + i); }
  void serviceResolved(const BrowsedService& s) override {
    add("resolved " + s.instance + " " + s.host + " " + std::to_string(s.port) + " txt " +
        std::to_string(s.txt.size()));
  }
  void resolutionFailed(const std::string& i) override { add("failed " + i); }
  std::vector<std::string> events;
  std::vector<std::thread::id> threads;

 private:
  void add(std::string e) {
    events.push_back(std::move(e));
    threads.push_back(std::this_thread::get_id());
  }
};

class MdnsServiceBrowserTest : public ::testing::Test {
 protected:
  // The argument is ignored, and each call makes a new fake transport. last_ points to the newest
  // one without owning it, so after a restart, injections go to the transport that replaced the
  // old one.
  net::MdnsTransportFactory factory() {
    return [this](const std::vector<std::string>&) -> Result<std::unique_ptr<net::MdnsTransport>> {
      auto t = std::make_unique<FakeMdnsTransport>(std::vector<MdnsLink>{kEth0});
      last_ = t.get();
      return std::unique_ptr<net::MdnsTransport>(std::move(t));
    };
  }
  // Waits for the querier's thread to post, then runs what it posted here.
  void deliver() {
    // Fails the test if the querier's thread posts nothing.
    ASSERT_TRUE(loop_.waitForPost());
    loop_.runPending();
  }

  hb::testing::FakeMainLoop loop_;
  hb::testing::RecordingLogger log_;
  FakeMdnsTransport* last_ = nullptr;
  Recorder rec_;
};

TEST_F(MdnsServiceBrowserTest, EventsArriveOnTheLoopThread) {
  MdnsServiceBrowser browser(loop_, log_, {}, factory());
  ASSERT_TRUE(browser.start("_whisper._tcp.", "local.", rec_).ok());
  // The type is asked for without the root's final dot doubled.
  EXPECT_TRUE(last_->waitForSent([](const auto& p) {
    return p.message.questions.size() == 1 && p.message.questions[0].name.toString() == "_whisper._tcp.local.";
  }));
  // The packet is delivered as if it came from 10.0.0.7.
  last_->inject(kEth0, announcement(3200), "10.0.0.7");
  deliver();
  ASSERT_EQ(rec_.events, (std::vector<std::string>{"found Kitchen"}));
  browser.resolve("Kitchen", 5000ms);
  deliver();
  ASSERT_EQ(rec_.events.size(), 2u);
  // 17 matches the TXT data in wire form: a length byte plus the 10 bytes of model=tiny, and a
  // length byte plus the 5 bytes of rtf=4.
  EXPECT_EQ(rec_.events[1], "resolved Kitchen kitchen.local. 9000 txt 17");
  // Every callback ran on the thread that runs the loop, which is the test's thread.
  for (auto id : rec_.threads) EXPECT_EQ(id, std::this_thread::get_id());
  browser.stop();
}

TEST_F(MdnsServiceBrowserTest, NothingOfAStoppedSearchIsDelivered) {
  MdnsServiceBrowser browser(loop_, log_, {}, factory());
  ASSERT_TRUE(browser.start("_whisper._tcp.", "local.", rec_).ok());
  last_->inject(kEth0, announcement(3200), "10.0.0.7");
  ASSERT_TRUE(loop_.waitForPost());  // posted, not yet run
  // stop comes after the post but before it runs, so the posted event must be dropped when it
  // finally runs.
  browser.stop();
  loop_.runPending();
  EXPECT_TRUE(rec_.events.empty());

  // Nor of a search that a new start replaced.
  ASSERT_TRUE(browser.start("_whisper._tcp.", "local.", rec_).ok());
  last_->inject(kEth0, announcement(3200), "10.0.0.7");
  ASSERT_TRUE(loop_.waitForPost());
  Recorder second;
  // Restarting replaces the search; the post left by the old one reaches neither recorder.
  ASSERT_TRUE(browser.start("_whisper._tcp.", "local.", second).ok());
  loop_.runPending();
  EXPECT_TRUE(rec_.events.empty());
  EXPECT_TRUE(second.events.empty());
  // This goes to the transport the second start made.
  last_->inject(kEth0, announcement(3200), "10.0.0.7");
  deliver();
  EXPECT_EQ(second.events, (std::vector<std::string>{"found Kitchen"}));
}

}  // namespace
}  // namespace hb::app
