/*
 * Tests TrustStore's verdicts on advertised servers, its state file shared between instances,
 * token storage with a keyring and a file fallback, and ServerRoutes' plan of where a request may
 * go. TrustStore keeps pinned keys and plain-HTTP permissions by server name and puts tokens in a
 * secret store. FallbackSecretStore uses the keyring when it answers and a private file when it
 * does not. ServerRoutes puts the chosen server first, then trusted servers by expected speed,
 * then this machine. It pins the key of a server chosen for the first time and refuses servers it
 * can reach neither under a pin nor with plain permission.
 */
#include "app/core/servers/trust_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/core/servers/secret_files.h"
#include "app/core/servers/server_routes.h"
#include "app/testing/fake_secret_store.h"
#include "app/testing/temp_dir.h"

namespace hb::app {
namespace {

using testing::FakeSecretStore;
using testing::TempDir;
using Entry = MDNSBrowser::Entry;

const std::string kKeyA = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=";
const std::string kKeyB = "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=";

// A TLS server on port 8443 with an optional advertised key; rtf defaults to 10.
Entry tlsServer(const std::string& name, std::optional<std::string> pk, double rtf = 10) {
  Entry e{name, name + ".local", 8443, "m", rtf, {}};
  e.tls = true;
  e.pk = std::move(pk);
  return e;
}
// A plain server on port 8080 that advertises no key.
Entry plainServer(const std::string& name, double rtf = 10) { return Entry{name, name + ".local", 8080, "m", rtf, {}}; }

// Keeps the permission, setuid, setgid and sticky bits, and returns 0 for a missing path, so a
// missing file fails any mode check.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A pinned name accepts only the exact pinned key: another key, no key or plain HTTP under that
// name all give keyChanged. Only pinned and plainAllowed count as trusted.
TEST(TrustStore, VerdictTable) {
  FakeSecretStore secrets;
  TrustStore trust("", secrets);
  ASSERT_TRUE(trust.pin("pinnedA", kKeyA).ok());
  ASSERT_TRUE(trust.allowPlain("plainOk").ok());
  struct Case {
    Entry server;
    TrustVerdict want;
  } cases[] = {
      {tlsServer("pinnedA", kKeyA), TrustVerdict::pinned},
      {tlsServer("pinnedA", kKeyB), TrustVerdict::keyChanged},
      // An impostor under the pinned name that speaks plain HTTP, or TLS without a key.
      {plainServer("pinnedA"), TrustVerdict::keyChanged},
      {tlsServer("pinnedA", std::nullopt), TrustVerdict::keyChanged},
      {tlsServer("fresh", kKeyB), TrustVerdict::newKey},
      {tlsServer("fresh", std::nullopt), TrustVerdict::noKey},
      {plainServer("plainOk"), TrustVerdict::plainAllowed},
      {plainServer("stranger"), TrustVerdict::plainUnconfirmed},
      // Allowed as plain once; advertising a key now is a key to pin, not plain.
      {tlsServer("plainOk", kKeyB), TrustVerdict::newKey},
  };
  for (const auto& c : cases) {
    // Compared through toString so that a failing row prints readable verdict names.
    EXPECT_EQ(toString(trust.verdict(c.server)), std::string(toString(c.want))) << c.server.name;
    const bool trusted = c.want == TrustVerdict::pinned || c.want == TrustVerdict::plainAllowed;
    EXPECT_EQ(trust.trusted(c.server), trusted) << c.server.name;
  }
  // A malformed key is refused and leaves nothing pinned.
  EXPECT_FALSE(trust.pin("x", "not a key").ok());
  EXPECT_EQ(trust.pinnedKey("x"), std::nullopt);
}

// Two instances on one path see each other's writes at once, so each write must merge with the
// file's current contents rather than with what the instance loaded. Both the file and its new
// directory are created private, at 0600 and 0700.
TEST(TrustStore, PinsLiveInAPrivateFileSharedBetweenInstances) {
  TempDir dir;
  FakeSecretStore secrets;
  const std::string path = dir.file("state/HushBeacon/servers.json");
  TrustStore desktop(path, secrets);
  TrustStore commandLine(path, secrets);
  ASSERT_TRUE(commandLine.pin("studio", kKeyA).ok());
  ASSERT_TRUE(desktop.allowPlain("old-box").ok());  // must not undo the other's pin
  EXPECT_EQ(desktop.pinnedKey("studio"), kKeyA);
  EXPECT_TRUE(commandLine.plainAllowed("old-box"));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir.file("state/HushBeacon")), 0700u);
  // The user trusts a new key: the pin is replaced.
  ASSERT_TRUE(desktop.pin("studio", kKeyB).ok());
  // A new instance reads the replaced pin back from the file.
  EXPECT_EQ(TrustStore(path, secrets).pinnedKey("studio"), kKeyB);
  ASSERT_TRUE(desktop.saveToken("studio", "tok").ok());
  // forget removes the pin and the saved token together: the other instance no longer sees the
  // pin, and the secret store ends up empty.
  ASSERT_TRUE(desktop.forget("studio").ok());
  EXPECT_EQ(commandLine.pinnedKey("studio"), std::nullopt);
  EXPECT_TRUE(secrets.secrets().empty());
}

TEST(SecretFiles, TokensFallBackToAPrivateFileWhenNoKeyringAnswers) {
  TempDir dir;
  const std::string path = dir.file("HushBeacon/tokens.json");
  FakeSecretStore keyring;
  FileSecretStore file(path);
  FallbackSecretStore secrets(keyring, file);
  TrustStore trust("", secrets);

  // With the keyring unavailable, saveToken writes to the file under tokenKey("studio"), and the
  // file is created at 0600.
  keyring.unavailable = true;
  ASSERT_TRUE(trust.saveToken("studio", "tok-1").ok());
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(FileSecretStore(path).load(TrustStore::tokenKey("studio")).value(), "tok-1");
  EXPECT_EQ(trust.token("studio").value(), "tok-1");

  // A keyring that appears later: the file's token is still found, and the
  // next save moves it into the keyring, leaving no copy in the file.
  keyring.unavailable = false;
  EXPECT_EQ(trust.token("studio").value(), "tok-1");
  ASSERT_TRUE(trust.saveToken("studio", "tok-2").ok());
  EXPECT_EQ(keyring.secrets().at(TrustStore::tokenKey("studio")), "tok-2");
  EXPECT_EQ(FileSecretStore(path).load(TrustStore::tokenKey("studio")).value(), std::nullopt);
  EXPECT_EQ(trust.token("studio").value(), "tok-2");
  ASSERT_TRUE(trust.dropToken("studio").ok());
  EXPECT_EQ(trust.token("studio").value(), std::nullopt);

  // A damaged file is an error, never silently emptied by the next save.
  dir.write("HushBeacon/tokens.json", "not json");
  keyring.unavailable = true;
  // Reading and writing both report the parse error instead of treating the damaged file as empty;
  // a FileSecretStore with an empty path also fails to save.
  EXPECT_FALSE(trust.token("studio").ok());
  EXPECT_FALSE(trust.saveToken("other", "t").ok());
  EXPECT_FALSE(FileSecretStore("").save("k", "v").ok());
}

TEST(ServerRoutes, ChosenFirstThenTrustedByExpectedSpeedThenThisMachine) {
  FakeSecretStore secrets;
  TrustStore trust("", secrets);
  ASSERT_TRUE(trust.pin("chosen", kKeyA).ok());
  ASSERT_TRUE(trust.pin("fastBusy", kKeyB).ok());
  ASSERT_TRUE(trust.pin("rotated", kKeyA).ok());
  ASSERT_TRUE(trust.allowPlain("plainOk").ok());
  ASSERT_TRUE(trust.pin("away", kKeyA).ok());
  Entry fastBusy = tlsServer("fastBusy", kKeyB, 30);
  // Ranking divides rtf by queue plus one: 30 / (5 + 1) = 5, so plainOk at 8 ranks ahead of
  // fastBusy.
  fastBusy.queue = 5;  // expected 5
  const std::vector<Entry> remotes = {tlsServer("chosen", kKeyA, 50),   fastBusy,
                                      plainServer("plainOk", 8),        tlsServer("rotated", kKeyB, 99),
                                      tlsServer("unpinned", kKeyB, 99), plainServer("stranger", 99)};
  // When a local URL is given it becomes the last route, named "This computer", unless this
  // machine is the chosen one.
  const std::string local = "http://127.0.0.1:50123";

  auto names = [](const RoutePlan& p) {
    std::vector<std::string> out;
    for (const auto& r : p.routes) out.push_back(r.name + " " + r.baseURL + (r.pinnedKey.empty() ? "" : " pinned"));
    return out;
  };
  struct Case {
    const char* what;
    ServerMode chosen;
    std::optional<std::string> local;
    std::vector<std::string> want;
    std::string refusal;
  } cases[] = {
      {"pinned choice, then trusted ones, then this machine",
       ServerMode::discoveredRemote("chosen", "old.local", 1),
       local,
       {"chosen https://chosen.local:8443 pinned", "plainOk http://plainOk.local:8080",
        "fastBusy https://fastBusy.local:8443 pinned", "This computer " + local},
       ""},
      {"a pinned choice that is not listed keeps its stored address",
       ServerMode::discoveredRemote("away", "away.local", 7000),
       std::nullopt,
       {"away https://away.local:7000 pinned", "chosen https://chosen.local:8443 pinned",
        "plainOk http://plainOk.local:8080", "fastBusy https://fastBusy.local:8443 pinned"},
       ""},
      // The pin, not the advertisement, decides: the exchange will show the mismatch.
      {"a chosen server advertising another key keeps its pin",
       ServerMode::discoveredRemote("rotated", "rotated.local", 8443),
       std::nullopt,
       {"rotated https://rotated.local:8443 pinned", "chosen https://chosen.local:8443 pinned",
        "plainOk http://plainOk.local:8080", "fastBusy https://fastBusy.local:8443 pinned"},
       ""},
      {"this machine chosen: it is not tried twice",
       ServerMode::local(),
       local,
       {"This computer " + local, "chosen https://chosen.local:8443 pinned", "plainOk http://plainOk.local:8080",
        "fastBusy https://fastBusy.local:8443 pinned"},
       ""},
      {"a plain server never confirmed gets nothing",
       ServerMode::discoveredRemote("stranger", "stranger.local", 8080),
       std::nullopt,
       {"chosen https://chosen.local:8443 pinned", "plainOk http://plainOk.local:8080",
        "fastBusy https://fastBusy.local:8443 pinned"},
       "stranger is not encrypted: confirm it in the server list first"},
      {"unconfigured: nothing at all", ServerMode::unconfigured(), local, {}, ""},
  };
  for (const auto& c : cases) {
    // Routes after the chosen one follow expected speed: chosen (50), plainOk (8), then fastBusy
    // (5). rotated advertises a key other than its pin and is listed only when chosen, and
    // unpinned and stranger never get a route. A pinned choice that is not listed keeps its stored
    // host and port. An unconfirmed plain choice gets a refusal while the other routes remain.
    // Unconfigured mode yields no routes, not even this machine.
    const RoutePlan plan = ServerRoutes::plan(c.chosen, remotes, trust, c.local);
    EXPECT_EQ(names(plan), c.want) << c.what;
    EXPECT_EQ(plan.refusal, c.refusal) << c.what;
  }
}

TEST(ServerRoutes, TheFirstChoiceOfAServerPinsItsKey) {
  FakeSecretStore secrets;
  TrustStore trust("", secrets);
  const std::vector<Entry> remotes = {tlsServer("new", kKeyB)};
  // The first choice of an unpinned, listed server pins its advertised key, and the route carries
  // that key.
  const RoutePlan plan = ServerRoutes::plan(ServerMode::discoveredRemote("new", "new.local", 8443), remotes, trust, {});
  ASSERT_EQ(plan.routes.size(), 1u);
  EXPECT_EQ(plan.routes[0].pinnedKey, kKeyB);
  EXPECT_EQ(trust.pinnedKey("new"), kKeyB);
  // Not listed and never pinned: refused rather than sent in clear.
  const RoutePlan unknown = ServerRoutes::plan(ServerMode::discoveredRemote("gone", "gone.local", 8443), {}, trust, {});
  EXPECT_TRUE(unknown.routes.empty());
  EXPECT_EQ(unknown.refusal, "gone has no trusted key: choose it again in the server list");
}

// Regression: a restarted server (or an impostor under its name) listed at a
// new address beside its stale one was reached only at the stale address.
TEST(ServerRoutes, TheLatestAddressOfTheChosenNameComesFirst) {
  FakeSecretStore secrets;
  TrustStore trust("", secrets);
  ASSERT_TRUE(trust.pin("Alpha", kKeyA).ok());
  Entry stale = tlsServer("Alpha", kKeyA);
  Entry now = tlsServer("Alpha", kKeyB);
  now.port = 9443;
  // When the chosen name is listed twice, the later listing comes first, so port 9443 is tried
  // before 8443.
  const RoutePlan plan =
      ServerRoutes::plan(ServerMode::discoveredRemote("Alpha", "Alpha.local", 8443), {stale, now}, trust, {});
  ASSERT_EQ(plan.routes.size(), 2u);
  EXPECT_EQ(plan.routes[0].baseURL, "https://Alpha.local:9443");
  EXPECT_EQ(plan.routes[1].baseURL, "https://Alpha.local:8443");
  // Both under the pin: the new advertisement's key changes nothing.
  EXPECT_EQ(plan.routes[0].pinnedKey, kKeyA);
  EXPECT_EQ(plan.routes[1].pinnedKey, kKeyA);
}

}  // namespace
}  // namespace hb::app
