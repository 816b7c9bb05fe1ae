// The server key store and the pairing rules, on a temporary state folder
// with a wall clock and random numbers the test controls.
#include "server/front/pairing.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <sstream>

#include "base/atomic_file.h"
#include "base/key_fingerprint.h"
#include "server/front/commands.h"
#include "server/front/server_key.h"
#include "temp_dir.h"

namespace hb::front {
namespace {

using hb::testing::TempDir;

// Returns the permission bits (including setuid, setgid and sticky) of path, or 0 when stat fails,
// so a missing file fails any mode check.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Counts bytes up from a seed, so codes and tokens differ call by call.
struct CountingRandom {
  // Hands out consecutive byte values starting at `next` and wrapping after 255. `next` carries
  // over between calls, and every call reports success.
  unsigned char next = 0;
  bool operator()(unsigned char* out, size_t size) {
    for (size_t i = 0; i < size; ++i) out[i] = next++;
    return true;
  }
};

// Members are built in declaration order, so dir, now and random exist before pairing captures
// them. Pairing reads the clock through `now`, so a test moves time just by changing that field.
class PairingRules : public ::testing::Test {
 public:
  TempDir dir;
  std::int64_t now = 1'800'000'000;
  CountingRandom random;
  Pairing pairing{dir.path(), [this] { return now; }, [this](unsigned char* o, size_t n) { return random(o, n); }};
};

TEST(ServerKey, MadeOnceKeptPrivateReusedAndRotated) {
  TempDir dir;
  // The state folder is nested three levels below the temp dir, to check that missing parents get
  // created.
  const std::string state = dir / "var/lib/state";  // the folders above are made too
  Result<PKey> made = loadOrMakeKey(state);
  ASSERT_TRUE(made.ok()) << made.error().message();
  const std::string fp = keyFingerprint(made->get());
  EXPECT_TRUE(isKeyFingerprint(fp)) << fp;
  EXPECT_EQ(EVP_PKEY_get_bits(made->get()), 256);
  // The state folder itself is 0700, while the parent made along the way gets 0755.
  EXPECT_EQ(modeOf(state), 0700u);
  EXPECT_EQ(modeOf(dir / "var/lib"), 0755u);
  EXPECT_EQ(modeOf(state + "/server-key.pem"), 0600u);

  Result<PKey> again = loadOrMakeKey(state);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(keyFingerprint(again->get()), fp) << "a restart must keep the key";

  // The certificate carries that very key.
  Result<Cert> cert = selfSignedCertificate(again->get());
  ASSERT_TRUE(cert.ok());
  EXPECT_EQ(keyFingerprint(X509_get0_pubkey(cert->get())), fp);
  // The certificate is self-signed, so its signature checks against the same key; X509_verify
  // returns 1 on success.
  EXPECT_EQ(X509_verify(cert->get(), again->get()), 1);

  // Rotation replaces the stored key. A later loadKey returns the new one, and the file keeps mode
  // 0600.
  Result<PKey> rotated = rotateKey(state);
  ASSERT_TRUE(rotated.ok());
  EXPECT_NE(keyFingerprint(rotated->get()), fp);
  EXPECT_EQ(keyFingerprint(loadKey(state)->get()), keyFingerprint(rotated->get()));
  EXPECT_EQ(modeOf(state + "/server-key.pem"), 0600u);

  // A key file others may read is not used.
  ASSERT_EQ(::chmod((state + "/server-key.pem").c_str(), 0644), 0);
  Result<PKey> exposed = loadOrMakeKey(state);
  ASSERT_FALSE(exposed.ok());
  EXPECT_NE(exposed.error().message().find("mode 0644"), std::string::npos) << exposed.error().message();
  // The mode is right here but the content is not PEM, so loading fails.
  ASSERT_TRUE(writeFileAtomic(state + "/server-key.pem", "not a key", 0600).ok());
  EXPECT_FALSE(loadKey(state).ok());
}

TEST_F(PairingRules, ACodeBuysOneTokenOnceAndNothingIsStoredInClear) {
  Result<std::string> code = pairing.issueCode();
  ASSERT_TRUE(code.ok());
  ASSERT_EQ(code->size(), 6u);
  EXPECT_EQ(code->find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(modeOf(dir / kCodeFileName), 0600u);
  // The code file must not contain the code itself; per the parse tests below it holds a
  // 64-character hash instead.
  EXPECT_EQ(readFile(dir / kCodeFileName)->find(*code), std::string::npos);

  Result<std::string> token = pairing.redeem(*code, "laptop");
  ASSERT_TRUE(token.ok()) << token.error().message();
  // The token is 43 characters drawn only from the URL-safe base64 alphabet, with no padding.
  EXPECT_EQ(token->size(), 43u);
  EXPECT_EQ(token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_TRUE(pairing.authorize(*token));
  EXPECT_EQ(modeOf(dir / kClientsFileName), 0600u);
  // As with the code, the clients file must not hold the token in clear.
  EXPECT_EQ(readFile(dir / kClientsFileName)->find(*token), std::string::npos);

  // Redeeming consumes the pending code, so a second redeem finds nothing to match.
  Result<std::string> reused = pairing.redeem(*code, "intruder");
  ASSERT_FALSE(reused.ok());
  EXPECT_EQ(reused.error().message(), "no pending code");

  std::string other = *token;
  // Flipping the first character gives a token of the right shape that was never issued. The loop
  // also tries an empty string, a bare scheme word and a token with one extra character.
  other[0] = other[0] == 'A' ? 'B' : 'A';
  for (const std::string& wrong : {other, std::string(), std::string("Bearer"), *token + "A"}) {
    EXPECT_FALSE(pairing.authorize(wrong)) << wrong;
  }
}

TEST_F(PairingRules, CodesExpireAfterFiveMinutesOnTheWallClock) {
  struct Row {
    std::int64_t after;
    bool works;
  };
  // Each row shifts the clock by `after` before redeeming, then shifts it back. 299 s still works
  // and 300 s does not, so the window is under 300 s. A clock that moved back 61 s also counts as
  // expired.
  for (const Row& row : {Row{0, true}, Row{299, true}, Row{300, false}, Row{3600, false}, Row{-61, false}}) {
    SCOPED_TRACE(row.after);
    Result<std::string> code = pairing.issueCode();
    ASSERT_TRUE(code.ok());
    now += row.after;
    Result<std::string> token = pairing.redeem(*code, "laptop");
    EXPECT_EQ(token.ok(), row.works);
    if (!row.works) {
      EXPECT_EQ(token.error().message(), "code expired");
    }
    now -= row.after;
  }
}

TEST_F(PairingRules, TheFifthWrongCodeVoidsThePendingOne) {
  for (int wrong : {4, 5}) {
    SCOPED_TRACE(wrong);
    Result<std::string> code = pairing.issueCode();
    ASSERT_TRUE(code.ok());
    // `bad` always differs from the real code, and "12345x", which is not all digits, counts as a
    // wrong try too.
    const std::string bad = (*code == "000000") ? "000001" : "000000";
    for (int i = 0; i < wrong; ++i) {
      Result<std::string> refused = pairing.redeem(i % 2 == 0 ? bad : "12345x", "guesser");
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().message(), "wrong code");
    }
    Result<std::string> right = pairing.redeem(*code, "laptop");
    // After 4 wrong tries the right code still works; after 5 it finds "no pending code". Since
    // the check is `wrong < kMaxWrongCodes`, that makes kMaxWrongCodes equal to 5.
    EXPECT_EQ(right.ok(), wrong < kMaxWrongCodes);
    if (!right.ok()) {
      EXPECT_EQ(right.error().message(), "no pending code");
    }
  }
}

TEST_F(PairingRules, ClientsAreListedAndRevokedByName) {
  std::vector<std::string> tokens;
  // Two clients share the name "laptop". The tab in the middle name becomes a space and the
  // trailing newline is dropped.
  for (const char* name : {"laptop", "desk\ttop\n", "laptop"}) {
    // The code is dereferenced unchecked here; issueCode succeeding is covered by the first test.
    Result<std::string> token = pairing.redeem(*pairing.issueCode(), name);
    ASSERT_TRUE(token.ok());
    tokens.push_back(*token);
  }
  Result<std::vector<ClientRecord>> listed = pairing.clients();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[1].name, "desk top");
  // The pairing time is the fixture's clock value at redeem time.
  EXPECT_EQ((*listed)[1].paired, now);

  // Revoking by name removes both "laptop" entries, so only the middle token still authorizes. A
  // second revoke finds no match and fails.
  ASSERT_TRUE(pairing.revoke("laptop").ok());
  EXPECT_FALSE(pairing.authorize(tokens[0]));
  EXPECT_TRUE(pairing.authorize(tokens[1]));
  EXPECT_FALSE(pairing.authorize(tokens[2]));
  Status none = pairing.revoke("laptop");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no paired client named \"laptop\"");
}

TEST(PairingFiles, StrictParsing) {
  const std::string h(64, 'a');
  // A code line is the hash, the creation time and the wrong-try count, separated by single spaces
  // and ending in a newline.
  EXPECT_TRUE(parseCodeFile(h + " 1800000000 4\n"));
  // Rejected: a count of 5, no final newline, a negative or zero-padded time, a 63-character or
  // uppercase hash, a double space, an extra field, and empty text.
  for (const std::string& bad :
       {h + " 1800000000 5\n", h + " 1800000000 4", h + " -1 0\n", h + " 01 0\n", std::string(63, 'a') + " 1 0\n",
        std::string(64, 'A') + " 1 0\n", h + "  1 0\n", h + " 1 0 extra\n", std::string()}) {
    EXPECT_FALSE(parseCodeFile(bad)) << bad;
  }
  const std::vector<ClientRecord> clients =
      parseClientsFile(h + " 7 laptop one\n" + h + " 8\n" + h + " 9  padded\n" + h + " x name\n" + h + " 10 cut");
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].name, "laptop one");
  EXPECT_EQ(clients[0].paired, 7);
  // Formatting and parsing again must round-trip, including the name's inner space.
  EXPECT_EQ(parseClientsFile(formatClientsFile(clients))[0].name, "laptop one");
  const std::optional<CodeRecord> back = parseCodeFile(formatCodeFile({h, 5, 2}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->hash, h);
  EXPECT_EQ(back->made, 5);
  EXPECT_EQ(back->wrongTries, 2);
}

TEST(PairingFiles, ClientNamesAndRequests) {
  // CR and LF each become a space and the ends are trimmed. An empty name becomes "unnamed", and a
  // long name is cut to kMaxClientName.
  EXPECT_EQ(cleanClientName("  studio\r\nmac "), "studio  mac");
  EXPECT_EQ(cleanClientName(""), "unnamed");
  EXPECT_EQ(cleanClientName(std::string(100, 'x')).size(), kMaxClientName);

  struct Row {
    std::string body;
    bool ok;
    std::string code, client;
  };
  // The code must be a JSON string and client is optional, defaulting to empty. A numeric code, a
  // missing code, a non-string client, an array, truncated JSON and empty text are all rejected.
  const Row rows[] = {
      {R"({"code":"123456","client":"laptop"})", true, "123456", "laptop"},
      {R"({"code":"123456"})", true, "123456", ""},
      {R"({"code":123456,"client":"laptop"})", false, "", ""},
      {R"({"client":"laptop"})", false, "", ""},
      {R"({"code":"1","client":7})", false, "", ""},
      {R"(["123456"])", false, "", ""},
      {"{\"code\":\"12", false, "", ""},
      {"", false, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    Result<PairRequest> req = parsePairRequest(row.body);
    ASSERT_EQ(req.ok(), row.ok);
    if (!row.ok) continue;
    EXPECT_EQ(req->code, row.code);
    EXPECT_EQ(req->client, row.client);
  }
}

TEST(KeyAndPairCommands, ShowRotatePairListRevoke) {
  TempDir dir;
  std::vector<std::string> actedAs;
  CountingRandom random;
  // The environment holds the state folder, a fixed clock, the counting random source, and a hook
  // that records each folder a command acts on as owner.
  CommandEnv env{dir / "state", [] { return std::int64_t{1'800'000'000}; },
                 [&](unsigned char* o, size_t n) { return random(o, n); },
                 [&](const std::string& d) {
                   actedAs.push_back(d);
                   return Ok();
                 }};
  // Runs one command with its arguments and returns its status together with everything it
  // printed.
  auto run = [&](auto command, std::vector<std::string> args) {
    std::ostringstream out;
    Status st = command(args, out, env);
    return std::make_pair(st, out.str());
  };
  auto [noKey, _] = run(keyCommand, {"--show"});
  ASSERT_FALSE(noKey.ok());
  // Showing a key before any exists fails, and the message begins with the state path.
  EXPECT_EQ(noKey.error().message().rfind("no key to show in " + dir / "state", 0), 0u) << noKey.error().message();

  auto [rotated, rotateOut] = run(keyCommand, {"--rotate"});
  ASSERT_TRUE(rotated.ok());
  const std::string fp = keyFingerprint(loadKey(dir / "state")->get());
  auto [shown, showOut] = run(keyCommand, {"--show"});
  ASSERT_TRUE(shown.ok());
  EXPECT_EQ(showOut, "key " + shortFingerprint(fp) + "\nSHA-256 of the public key: " + fp + "\n");
  // --rotate prints "new " followed by exactly what --show prints for the new key.
  EXPECT_EQ(rotateOut.rfind("new " + showOut, 0), 0u) << rotateOut;

  auto [paired, pairOut] = run(pairCommand, {});
  ASSERT_TRUE(paired.ok());
  const std::string code = pairOut.substr(std::string("pairing code: ").size(), 6);
  EXPECT_EQ(pairOut, "pairing code: " + code + " (valid 5 minutes, usable once)\nserver " + showOut);
  // A separate Pairing on the same folder redeems the printed code, so commands and readers share
  // state only through the files.
  Pairing reader(dir / "state", env.now, env.random);
  ASSERT_TRUE(reader.redeem(code, "laptop").ok());
  // Listing prints the name, a tab and the pairing time in UTC, derived from the fixed clock.
  EXPECT_EQ(run(pairCommand, {"--list"}).second, "laptop\tpaired 2027-01-15 08:00 UTC\n");
  EXPECT_EQ(run(pairCommand, {"--revoke", "laptop"}).second, "revoked laptop\n");
  // --state-dir may be given alongside an action.
  EXPECT_EQ(run(pairCommand, {"--list", "--state-dir", dir / "state"}).second, "no paired clients\n");
  // Two actions at once, no action, and --revoke without a name are all refused.
  EXPECT_FALSE(run(pairCommand, {"--list", "--revoke", "x"}).first.ok());
  EXPECT_FALSE(run(keyCommand, {}).first.ok());
  EXPECT_FALSE(run(pairCommand, {"--revoke"}).first.ok());
  // Every command acted as the state folder's owner before touching it.
  EXPECT_EQ(actedAs.size(), 7u);
  for (const std::string& d : actedAs) EXPECT_EQ(d, dir / "state");

  // With the system flag set the system folder is used regardless of the environment. Without it
  // the path is built from HOME, and with no HOME it fails.
  EXPECT_EQ(*defaultStateDir([](const char*) -> const char* { return nullptr; }, true), kSystemStateDir);
  EXPECT_EQ(*defaultStateDir(
                [](const char* v) -> const char* { return std::string(v) == "HOME" ? "/home/u" : nullptr; }, false),
            "/home/u/.local/state/hushbeacon");
  EXPECT_FALSE(defaultStateDir([](const char*) -> const char* { return nullptr; }, false).ok());
}

}  // namespace
}  // namespace hb::front
