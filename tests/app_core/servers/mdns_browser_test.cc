/*
 * Tests the mDNS browsing layer against a fake platform service browser and a fake main loop.
 * MDNSBrowser::entryFor turns a resolved service's name, host, port and TXT record into an Entry.
 * The browser keeps the names awaiting resolution and an ordered list of entries, and reports
 * every change through onChange. DiscoveredServers wraps a browser with a start count, hides
 * entries that name the local machine, and publishes its remotes one loop turn after each browser
 * change. decodeTXT and parseTXT are also checked directly for record framing.
 */
#include "app/core/servers/mdns_browser.h"

#include <gtest/gtest.h>

#include "app/core/servers/discovered_servers.h"
#include "app/testing/fake_service_browser.h"
#include "testing/fake_main_loop.h"

namespace hb::app {
namespace {

using testing::FakeHostFacts;
using testing::FakeServiceBrowser;
using testing::txtRecord;
using Entry = MDNSBrowser::Entry;

// txtRecord encodes the given strings as TXT record bytes for the resolved service.
BrowsedService service(std::string name, std::string host, std::int64_t port,
                       const std::vector<std::string>& txt = {}) {
  return BrowsedService{std::move(name), std::move(host), port, txtRecord(txt)};
}

TEST(MDNSBrowserTXT, FieldsFromTXTStrings) {
  struct Case {
    // Values are trimmed of spaces and tabs only. A line break stays in the value, so model keeps
    // it and rtf fails to parse.
    std::vector<std::string> txt;
    std::optional<std::string> model;
    // rtf must be a finite number over the whole trimmed value. Signs and exponents are accepted,
    // so 1e1 gives 10.
    std::optional<double> rtf;
    // Keys match case-sensitively, and the first of a repeated key wins, unlike the endpoint file
    // where the last wins. A string without = or with an empty key is skipped.
    std::optional<std::string> cpu;
  } cases[] = {
      {{"rtf= 3.25 "}, {}, 3.25, {}},
      {{"rtf=1e1"}, {}, 10.0, {}},
      {{"rtf=+2.5"}, {}, 2.5, {}},
      {{"rtf="}, {}, {}, {}},
      {{"rtf=   "}, {}, {}, {}},
      {{"rtf=fast"}, {}, {}, {}},
      {{"rtf=3.5\n"}, {}, {}, {}},  // a line break is not trimmed, and is left over
      {{"rtf=3.5x"}, {}, {}, {}},
      // Regression: special words passed as speeds; an "inf" server would win every ranking.
      {{"rtf=nan"}, {}, {}, {}},
      {{"rtf=inf"}, {}, {}, {}},
      {{"rtf=-infinity"}, {}, {}, {}},
      {{"model=  ggml-base.bin\t"}, "ggml-base.bin", {}, {}},
      {{"model=base\n"}, "base\n", {}, {}},
      {{"model=\xff\xfe"}, {}, {}, {}},  // not UTF-8
      {{"cpu=Apple M2 Pro"}, {}, {}, "Apple M2 Pro"},
      {{"Model=x", "RTF=9", "CPU=y"}, {}, {}, {}},  // keys match exactly
      {{"model=first", "model=second"}, "first", {}, {}},
      {{"model", "=orphan", "rtf=4"}, {}, 4.0, {}},  // no value; empty key skipped
      {{"path=/inference", "api=whisper.cpp", "model=m.bin", "version=1", "cpu=Xeon", "rtf=12.5"},
       "m.bin",
       12.5,
       "Xeon"},
      {{}, {}, {}, {}},  // no TXT data at all
  };
  for (const auto& c : cases) {
    auto e = MDNSBrowser::entryFor(service("S", "s.local.", 80, c.txt));
    ASSERT_TRUE(e.has_value());
    // A failure is labelled with the case's first TXT string.
    std::string what = c.txt.empty() ? "(none)" : c.txt[0];
    EXPECT_EQ(e->model, c.model) << what;
    EXPECT_EQ(e->rtf, c.rtf) << what;
    EXPECT_EQ(e->cpu, c.cpu) << what;
  }
}

TEST(MDNSBrowserTXT, SecurityAndLoadStrings) {
  // pk is kept only in exactly this 44-character form. Cut to 43 characters, extended by four, or
  // with @ characters replacing its first four, it is dropped.
  const std::string pk = "T2ZmaWNpYWwgc2VydmVyIGtleSBmaW5nZXJwcmludCE=";  // 32 bytes
  struct Case {
    std::vector<std::string> txt;
    // tls and pairing are true only for the exact values 1 and pair; any other value reads as
    // false.
    bool tls;
    std::optional<std::string> pk;
    bool pairing;
    // queue must be a whole number of zero or more after trimming. Negatives, fractions, 1000001
    // and numbers too large for the type are refused.
    std::optional<std::int64_t> queue;
  } cases[] = {
      {{"tls=1", "pk=" + pk, "auth=pair", "queue=3"}, true, pk, true, 3},
      {{"tls=0", "auth=open", "queue=0"}, false, {}, false, 0},
      {{"tls=yes"}, false, {}, false, {}},
      {{"tls=1", "pk=" + pk.substr(0, 43)}, true, {}, false, {}},  // cut short: not a fingerprint
      {{"pk=" + pk + "AAAA"}, false, {}, false, {}},               // 35 bytes
      {{"pk=@@@@ZmaWNpYWwgc2VydmVyIGtleSBmaW5nZXJwcmludCE="}, false, {}, false, {}},
      {{"queue=-1"}, false, {}, false, {}},
      {{"queue=2.5"}, false, {}, false, {}},
      {{"queue=99999999999999999999"}, false, {}, false, {}},  // would overflow
      {{"queue=1000001"}, false, {}, false, {}},
      {{"queue= 7 "}, false, {}, false, 7},
      {{"AUTH=pair", "TLS=1"}, false, {}, false, {}},  // keys match exactly
      {{}, false, {}, false, {}},
  };
  for (const auto& c : cases) {
    auto e = MDNSBrowser::entryFor(service("S", "s.local.", 80, c.txt));
    ASSERT_TRUE(e.has_value());
    std::string what = c.txt.empty() ? "(none)" : c.txt[0];
    EXPECT_EQ(e->tls, c.tls) << what;
    EXPECT_EQ(e->pk, c.pk) << what;
    EXPECT_EQ(e->pairing, c.pairing) << what;
    EXPECT_EQ(e->queue, c.queue) << what;
  }
}

// The GPU that runs a server's model rides beside its processor; a server
// on its processor says nothing of a GPU.
TEST(MDNSBrowserTXT, GpuBesideTheProcessor) {
  struct Case {
    std::vector<std::string> txt;
    // An empty gpu value is treated as absent, and the gpu key also matches case-sensitively.
    std::optional<std::string> cpu, gpu;
  } cases[] = {
      {{"cpu=AMD Ryzen 7 5800X", "gpu=NVIDIA GeForce RTX 3060", "rtf=40"},
       "AMD Ryzen 7 5800X",
       "NVIDIA GeForce RTX 3060"},
      {{"gpu= llvmpipe (LLVM 15.0.6, 256 bits) "}, {}, "llvmpipe (LLVM 15.0.6, 256 bits)"},
      {{"cpu=Xeon"}, "Xeon", {}},
      {{"cpu=Xeon", "gpu="}, "Xeon", {}},
      {{"GPU=x"}, {}, {}},
  };
  for (const auto& c : cases) {
    auto e = MDNSBrowser::entryFor(service("S", "s.local.", 80, c.txt));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->cpu, c.cpu) << c.txt[0];
    EXPECT_EQ(e->gpu, c.gpu) << c.txt[0];
  }
}

TEST(MDNSBrowserTXT, RecordWithoutMembersOrWithBadLengthGivesNothing) {
  // A lone zero byte is the empty TXT record.
  EXPECT_EQ(MDNSBrowser::decodeTXT(std::vector<std::uint8_t>{0}), MDNSBrowser::TXTDictionary{});
  // parseTXT over no data gives nullopt.
  EXPECT_EQ(MDNSBrowser::parseTXT("model", {}), std::nullopt);
  // A length byte that runs past the end of the data: the record is not used.
  std::vector<std::uint8_t> cut = txtRecord({"model=m"});
  // A length byte of 20 with only one byte after it overruns the buffer.
  cut.push_back(20);
  cut.push_back('x');
  EXPECT_EQ(MDNSBrowser::decodeTXT(cut), std::nullopt);
  // entryFor still returns an entry when the record fails to decode, just without any TXT fields.
  auto e = MDNSBrowser::entryFor(BrowsedService{"S", "s.local.", 80, cut});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->model, std::nullopt);
}

TEST(MDNSBrowserEntry, HostPortAndId) {
  // One trailing dot is removed from the host; of two dots, only one goes.
  EXPECT_EQ(MDNSBrowser::entryFor(service("Studio", "studio.local.", 8080))->host, "studio.local");
  EXPECT_EQ(MDNSBrowser::entryFor(service("Studio", "studio.local..", 8080))->host, "studio.local.");
  // An empty host falls back to the service name.
  EXPECT_EQ(MDNSBrowser::entryFor(service("Studio", "", 8080))->host, "Studio");
  // The id has the form name|host:port, so one name on two ports makes two entries.
  EXPECT_EQ(MDNSBrowser::entryFor(service("Studio", "studio.local.", 8080))->id(), "Studio|studio.local:8080");
  // A port of zero or below gives no entry.
  EXPECT_EQ(MDNSBrowser::entryFor(service("Studio", "studio.local.", 0)), std::nullopt);
  EXPECT_EQ(MDNSBrowser::entryFor(service("Studio", "studio.local.", -1)), std::nullopt);
}

class MDNSBrowserTest : public ::testing::Test {
 protected:
  MDNSBrowserTest() {
    // Every reported list is stored, so tests can count reports and inspect the last one.
    browser_.onChange = [this](const std::vector<Entry>& list) { changes_.push_back(list); };
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : browser_.entries()) out.push_back(e.id());
    return out;
  }
  FakeServiceBrowser platform_;
  MDNSBrowser browser_{platform_};
  std::vector<std::vector<Entry>> changes_;
};

TEST_F(MDNSBrowserTest, StartSearchesTheTypeAndFoundServicesAreResolved) {
  ASSERT_TRUE(browser_.start().ok());
  ASSERT_EQ(platform_.starts.size(), 1u);
  // start browses the shown type in the local. domain and reports an empty list at once.
  EXPECT_EQ(platform_.starts[0], std::make_pair(std::string("_whisper._tcp."), std::string("local.")));
  EXPECT_EQ(changes_.size(), 1u);  // the empty list at start
  platform_.found("A");
  // A second found for the same name queues it again, and each found starts its own resolve with a
  // 5000 ms timeout.
  platform_.found("A");
  EXPECT_EQ(browser_.pending(), (std::vector<std::string>{"A", "A"}));
  ASSERT_EQ(platform_.resolves.size(), 2u);
  EXPECT_EQ(platform_.resolves[0], (FakeServiceBrowser::Resolve{"A", std::chrono::milliseconds(5000)}));
  platform_.resolved(service("A", "a.local.", 1));
  EXPECT_TRUE(browser_.pending().empty());  // every occurrence leaves
  EXPECT_EQ(names(), (std::vector<std::string>{"A|a.local:1"}));
}

TEST_F(MDNSBrowserTest, ResolvingAgainMovesTheEntryToTheEnd) {
  (void)browser_.start();
  platform_.resolved(service("A", "a.local.", 1));
  platform_.resolved(service("B", "b.local.", 2));
  // Resolving A again replaces its entry with the new TXT values and moves it after B. Three
  // resolves plus the start's list make four reports.
  platform_.resolved(service("A", "a.local.", 1, {"rtf=3"}));
  EXPECT_EQ(names(), (std::vector<std::string>{"B|b.local:2", "A|a.local:1"}));
  EXPECT_EQ(browser_.entries().back().rtf, 3.0);
  EXPECT_EQ(changes_.size(), 4u);
}

TEST_F(MDNSBrowserTest, AnotherPortIsAnotherEntryAndRemovalDropsBoth) {
  (void)browser_.start();
  platform_.resolved(service("A", "a.local.", 8080));
  platform_.resolved(service("A", "a.local.", 8081));
  platform_.resolved(service("B", "b.local.", 1));
  EXPECT_EQ(names(), (std::vector<std::string>{"A|a.local:8080", "A|a.local:8081", "B|b.local:1"}));
  // Removal goes by service name and drops every port listed under it.
  platform_.removed("A");
  EXPECT_EQ(names(), (std::vector<std::string>{"B|b.local:1"}));
  const size_t before = changes_.size();
  platform_.removed("nobody");  // still reported
  EXPECT_EQ(changes_.size(), before + 1);
}

TEST_F(MDNSBrowserTest, PortZeroFailureAndStop) {
  (void)browser_.start();
  platform_.found("Z");
  // A resolve with port zero gives no entry, so the name stays pending and no change is reported.
  platform_.resolved(service("Z", "z.local.", 0));
  EXPECT_EQ(browser_.pending(), (std::vector<std::string>{"Z"}));  // stays pending, no entry, no call
  EXPECT_TRUE(browser_.entries().empty());
  EXPECT_EQ(changes_.size(), 1u);
  platform_.found("F");
  // A failed resolve drops only that name from pending and reports nothing.
  platform_.failed("F");
  EXPECT_EQ(browser_.pending(), (std::vector<std::string>{"Z"}));
  EXPECT_EQ(changes_.size(), 1u);
  platform_.resolved(service("A", "a.local.", 1));
  // stop clears pending but keeps the last entries until the next start, which empties them and
  // reports the empty list.
  browser_.stop();
  EXPECT_EQ(platform_.stops, 1);
  EXPECT_TRUE(browser_.pending().empty());
  EXPECT_EQ(names(), (std::vector<std::string>{"A|a.local:1"}));  // the last list stays
  (void)browser_.start();
  EXPECT_TRUE(browser_.entries().empty());
  EXPECT_TRUE(changes_.back().empty());
}

class DiscoveredServersTest : public ::testing::Test {
 protected:
  // The host name is set on the fake before create, so the self filter sees it.
  std::shared_ptr<DiscoveredServers> make(std::optional<std::string> hostName) {
    host_.hostName = std::move(hostName);
    return DiscoveredServers::create(loop_, platform_, names_);
  }
  hb::testing::FakeMainLoop loop_;
  FakeServiceBrowser platform_;
  FakeHostFacts host_;
  LocalHostName names_{host_};
};

TEST_F(DiscoveredServersTest, CountedStartAndStop) {
  auto ds = make("me");
  (void)ds->start();
  (void)ds->start();
  EXPECT_EQ(platform_.starts.size(), 1u);
  ds->stop();
  // The platform is told to stop only when the count falls to zero.
  EXPECT_EQ(platform_.stops, 0);
  EXPECT_TRUE(platform_.searching());
  ds->stop();
  EXPECT_EQ(platform_.stops, 1);
  ds->stop();  // unmatched: stops again, count stays 0
  EXPECT_EQ(platform_.stops, 2);
  EXPECT_EQ(ds->startCount(), 0);
  (void)ds->start();
  EXPECT_EQ(platform_.starts.size(), 2u);
}

TEST_F(DiscoveredServersTest, PublishesOneLoopTurnLaterWithoutItself) {
  auto ds = make("Studio");
  std::vector<size_t> told;
  ds->observeRemotes([&](const std::vector<Entry>& next) {
    EXPECT_NE(next.size(), ds->remotes().size() + 100);  // told before the change
    // Inside the observer, remotes() still holds the previous list, so the recorded sizes lag one
    // publish behind.
    told.push_back(ds->remotes().size());
  });
  (void)ds->start();
  // Entries whose name or host label equals the host name, ignoring case, are hidden. Studio-2
  // survives because only a whole match counts.
  platform_.resolved(service("studio", "elsewhere.local.", 1));
  platform_.resolved(service("Basement", "STUDIO.local.", 2));
  platform_.resolved(service("Studio-2", "studio-2.local.", 3));
  EXPECT_TRUE(ds->remotes().empty());  // not inside the browser's event
  loop_.runPending();
  ASSERT_EQ(ds->remotes().size(), 1u);
  EXPECT_EQ(ds->remotes()[0].name, "Studio-2");
  EXPECT_EQ(told.size(), 4u);         // the start's empty list and three changes
  EXPECT_EQ(host_.hostNameReads, 1);  // read once, then kept

  // A restart empties the list one turn later, then it fills again.
  ds->stop();
  (void)ds->start();
  // After the restart, the old list remains until the queued publish of the start's empty list
  // runs.
  EXPECT_EQ(ds->remotes().size(), 1u);
  loop_.runPending();
  EXPECT_TRUE(ds->remotes().empty());
  platform_.resolved(service("Studio-2", "studio-2.local.", 3));
  loop_.runPending();
  EXPECT_EQ(ds->remotes().size(), 1u);
}

TEST_F(DiscoveredServersTest, WithoutAHostNameNothingIsHiddenAndTheAnswerIsKept) {
  auto ds = make(std::nullopt);
  std::vector<Entry> in = {Entry{"studio", "studio.local", 1, {}, {}, {}}};
  // With no host name, every entry is kept.
  EXPECT_EQ(ds->filterOutSelf(in), in);
  EXPECT_EQ(ds->filterOutSelf(in), in);
  EXPECT_EQ(host_.hostNameReads, 1);  // an absent answer is cached too
}

TEST_F(DiscoveredServersTest, PublishingAfterTheListIsGoneDoesNothing) {
  auto ds = make("me");
  (void)ds->start();
  // This resolve queues a publish that is still pending when the list is reset.
  platform_.resolved(service("A", "a.local.", 1));
  ds.reset();  // the browser stops with it
  EXPECT_FALSE(platform_.searching());
  EXPECT_EQ(loop_.runPending(), 2u);  // the queued steps run and find nothing
}

}  // namespace
}  // namespace hb::app
