/*
 * Tests Pairing's static helpers and its pair flow against a FakeHttpClient and a TrustStore
 * backed by a FakeSecretStore. The first test checks how a typed code is normalized, how a token
 * is taken from a JSON answer and how the request body is built. The second runs a table of
 * pairings and, for each row, checks the returned status, whether POST /pair went out, the key
 * pinned afterwards and the token stored. Every row builds fresh fakes, so no pin, route or token
 * carries over from one row to the next.
 */
#include "app/core/servers/pairing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/testing/fake_http_client.h"
#include "app/testing/fake_secret_store.h"

namespace hb::app {
namespace {

using testing::FakeHttpClient;
using testing::FakeSecretStore;
using Entry = MDNSBrowser::Entry;

const std::string kKey = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=";
const std::string kOther = "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=";
// The length matters: parseToken accepts this token but rejects it with its first character
// dropped, and also rejects that shorter form with a "+" appended.
const std::string kToken = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN-_0";  // 43 characters

// Builds an advertisement that asks to pair; an empty pk stands for a server that advertises no
// key, and tls false for a plain server.
Entry closedServer(std::optional<std::string> pk = kKey, bool tls = true) {
  Entry e{"Studio", "studio.local", 8443, "m", 10.0, {}};
  e.tls = tls;
  e.pk = std::move(pk);
  e.pairing = true;
  return e;
}

TEST(Pairing, CodeAndTokenForms) {
  EXPECT_EQ(Pairing::normalizeCode("123 456"), "123456");
  EXPECT_EQ(Pairing::normalizeCode("123-456"), "123456");
  EXPECT_EQ(Pairing::normalizeCode("12345"), std::nullopt);
  EXPECT_EQ(Pairing::normalizeCode("1234567"), std::nullopt);
  EXPECT_EQ(Pairing::normalizeCode("12345a"), std::nullopt);
  EXPECT_EQ(Pairing::parseToken(R"({"token":")" + kToken + R"("})"), kToken);
  EXPECT_EQ(Pairing::parseToken(R"({"token":")" + kToken.substr(1) + R"("})"), std::nullopt);
  EXPECT_EQ(Pairing::parseToken(R"({"token":")" + kToken.substr(1) + "+" + R"("})"), std::nullopt);
  EXPECT_EQ(Pairing::parseToken("[]"), std::nullopt);
  // The control byte in the client name is dropped from the body, so "desk\x01top" goes out as
  // "desktop".
  EXPECT_EQ(nlohmann::json::parse(Pairing::requestBody("123456", "desk\x01top")),
            nlohmann::json({{"code", "123456"}, {"client", "desktop"}}));
}

TEST(Pairing, OutcomesOfAPairing) {
  struct Case {
    const char* what;
    Entry server;
    std::optional<std::string> pinnedBefore;
    std::string code;
    int status;  // 0: no server answers
    std::string body;
    bool ok;
    bool sent;  // whether POST /pair went out
    std::optional<std::string> pinAfter;
  } cases[] = {
      {"first pairing pins the key",
       closedServer(),
       {},
       "123456",
       200,
       R"({"token":")" + kToken + R"("})",
       true,
       true,
       kKey},
      {"already pinned", closedServer(), kKey, "123 456", 200, R"({"token":")" + kToken + R"("})", true, true, kKey},
      {"wrong code", closedServer(), {}, "123456", 403, R"({"error":"wrong code"})", false, true, kKey},
      {"a server that does not pair", closedServer(), kKey, "123456", 404, "", false, true, kKey},
      {"no token in the answer", closedServer(), kKey, "123456", 200, "{}", false, true, kKey},
      {"another key than the pinned one: the code stays here", closedServer(kOther), kKey, "123456", 200, "", false,
       false, kKey},
      {"a plain server: the code is not sent in clear",
       closedServer({}, false),
       {},
       "123456",
       200,
       "",
       false,
       false,
       {}},
      {"not a code", closedServer(), {}, "12345", 200, "", false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttpClient http;
    FakeSecretStore secrets;
    TrustStore trust("", secrets);
    // A pin set here stands for an earlier pairing; with kKey already pinned, pair still sends the
    // request and succeeds, as the second row shows.
    if (c.pinnedBefore) {
      ASSERT_TRUE(trust.pin("Studio", *c.pinnedBefore).ok());
    }
    http.route("POST", "https://studio.local:8443/pair", c.status, c.body);
    const Status st = Pairing::pair(http, trust, c.server, c.code, "laptop");
    EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error().message());
    const auto requests = http.requests();
    // A key other than the pinned one, a plain server and a malformed code are each turned away
    // before any request, so the code never leaves this machine in those rows.
    ASSERT_EQ(requests.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      // Even on a first pairing with nothing pinned before, the request carries kKey, the key the
      // server advertised.
      EXPECT_EQ(requests[0].pinnedKey, kKey);
      // The "123 456" row arrives as "123456", so the code is normalized before it is sent.
      EXPECT_EQ(nlohmann::json::parse(requests[0].body)["code"], "123456");
    }
    // Once the request has gone out, the advertised key stays pinned even when pairing fails, as
    // in the wrong-code row; rows that sent nothing leave the pin as it was.
    EXPECT_EQ(trust.pinnedKey("Studio"), c.pinAfter);
    // A token is stored only when pair succeeds.
    EXPECT_EQ(trust.token("Studio").value(), c.ok ? std::optional<std::string>(kToken) : std::nullopt);
    // A 403 answer is reported as kPairingRefused, so callers can tell a wrong code from other
    // failures.
    if (c.status == 403) {
      EXPECT_TRUE(st.error().is(kPairingRefused));
    }
  }
}

}  // namespace
}  // namespace hb::app
