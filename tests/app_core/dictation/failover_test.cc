// Where a recording goes when the user trusts servers: only to trusted ones,
// to the next one only when the one before failed to answer, and never past
// a key that is not the pinned one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_fakes.h"

#include "app/core/dictation/dictation.h"
#include "app/testing/fake_secret_store.h"
#include "app/testing/temp_dir.h"

namespace hb::app {
namespace {

using ::testing::ElementsAre;
using testing::FakeSecretStore;
using testing::TempDir;
using Entry = MDNSBrowser::Entry;
using S = DictationState;

const std::string kKeyA = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=";
const std::string kKeyB = "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=";
const std::string kKeyEvil = "RUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUU=";
const std::string kA = "https://A.local:8443";
const std::string kB = "https://B.local:8443";
const std::string kLocal = "http://127.0.0.1:50123";

Entry pinnedServer(const std::string& name, const std::string& pk, double rtf) {
  Entry e{name, name + ".local", 8443, "m", rtf, {}};
  e.tls = true;
  e.pk = pk;
  return e;
}

class FailoverTest : public ::testing::Test, protected testing::ClientFakes {
 protected:
  void SetUp() override {
    endpoint_ = dir_.write("endpoint", "local=127.0.0.1:50123\n");
    config_.serverMode = ServerMode::discoveredRemote("A", "a.local", 8443);
    ASSERT_TRUE(trust_.pin("A", kKeyA).ok());
    ASSERT_TRUE(trust_.pin("B", kKeyB).ok());
    ASSERT_TRUE(trust_.saveToken("A", "tok-A").ok());
    // B is the slower one: A is the user's choice anyway.
    remotes_ = {pinnedServer("A", kKeyA, 30), pinnedServer("B", kKeyB, 10)};
    Dictation::Env env{
        loop_, background_, http_, log_, clock_, audio_, resamplers_, paster_, [this] { return config_; }, endpoint_};
    env.trust = &trust_;
    env.remotes = [this] { return remotes_; };
    env.onTrustProblem = [this](const TrustProblem& p) { problems_.push_back(p); };
    env.onFinished = [this](const DictationRecord& r) { records_.push_back(r); };
    dictation_ = Dictation::create(std::move(env));
  }
  void serve(const std::string& base, const std::string& text) {
    http_.route("GET", base + "/", 200, "whisper.cpp server, POST /inference");
    http_.route("POST", base + "/inference", 200, R"({"text": ")" + text + R"("})");
  }
  void dictate() {
    pastesBefore_ = keys_.clipboardAtPost().size();
    dictation_->beginRecord();
    ASSERT_TRUE(audio_.deliver(std::vector<float>(2 * 4800, 0.25f)));
    dictation_->endRecord();
    background_.runAll();
    loop_.runPending();
  }
  // The servers that were sent the recording, in order.
  std::vector<std::string> posts() const {
    std::vector<std::string> out;
    for (const auto& r : http_.requests()) {
      if (r.method == "POST") out.push_back(r.url);
    }
    return out;
  }
  // What the last dictate() pasted, if anything.
  std::optional<std::string> pasted() const {
    auto all = keys_.clipboardAtPost();
    if (all.size() <= pastesBefore_) return std::nullopt;
    return all.back();
  }

  TempDir dir_;
  std::string endpoint_;
  Config config_;
  FakeSecretStore secrets_;
  TrustStore trust_{"", secrets_};
  std::vector<Entry> remotes_;
  std::vector<TrustProblem> problems_;
  std::vector<DictationRecord> records_;
  std::shared_ptr<Dictation> dictation_;
  std::size_t pastesBefore_ = 0;
};

TEST_F(FailoverTest, WhatTheChosenServerDoesDecidesWhetherTheNextOneIsTried) {
  const Error mismatch = Error::wrap("GET " + kA + "/", Error::wrap(kKeyEvil, Error(kHttpKeyMismatch)));
  struct Case {
    const char* what;
    std::function<void(testing::FakeHttpClient&)> chosen;  // how A behaves
    std::vector<std::string> wantPosts;
    std::optional<std::string> wantPasted;
    S wantState;
    std::vector<TrustProblem> wantProblems;
  } cases[] = {
      {"refused connection: the next trusted server",
       [](auto&) {},
       {kA + "/inference", kB + "/inference"},
       "from B",
       S::idle(),
       {}},
      {"503: the next one, after the one refused",
       [](auto& http) {
         http.route("GET", kA + "/", 200, "whisper.cpp server, POST /inference");
         http.route("POST", kA + "/inference", 503, "busy");
       },
       {kA + "/inference", kB + "/inference"},
       "from B",
       S::idle(),
       {}},
      {"502, nothing behind the chosen server's front: the next one",
       [](auto& http) {
         http.route("POST", kA + "/inference", 502, R"({"error":"transcription server unavailable"})");
       },
       {kA + "/inference", kB + "/inference"},
       "from B",
       S::idle(),
       {}},
      {"no answer in time: the next one",
       [](auto& http) {
         http.route("GET", kA + "/", 200, "whisper.cpp server, POST /inference");
         http.routeError("POST", kA + "/inference", Error::wrap("POST", Error(kHttpTimedOut)));
       },
       {kA + "/inference", kB + "/inference"},
       "from B",
       S::idle(),
       {}},
      {"an answer that is an error: no second server",
       [](auto& http) {
         http.route("GET", kA + "/", 200, "whisper.cpp server, POST /inference");
         http.route("POST", kA + "/inference", 500, "boom");
       },
       {kA + "/inference"},
       std::nullopt,
       S::error("The operation couldn't be completed. (TranscriberError error 0.)"),
       {}},
      {"401: pairing is asked for, no second server",
       [](auto& http) {
         http.route("GET", kA + "/", 200, "whisper.cpp server, POST /inference");
         http.route("POST", kA + "/inference", 401, R"({"error":"pairing required"})");
       },
       {kA + "/inference"},
       std::nullopt,
       S::error("A needs pairing"),
       {{TrustProblem::Kind::pairingRequired, "A", "", ""}}},
      // The pin fails the handshake, before a byte of the request leaves.
      {"another key: nothing is sent anywhere and the user is told",
       [&mismatch](auto& http) {
         http.setFallback([&mismatch](const HttpRequest& r) -> Result<HttpResponse> {
           if (r.url.rfind(kA, 0) == 0) return mismatch;
           return Error(kHttpCannotConnect);
         });
       },
       {kA + "/inference"},
       std::nullopt,
       S::error("A presented another key: nothing was sent"),
       {{TrustProblem::Kind::keyChanged, "A", kKeyA, kKeyEvil}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http_.clearRoutes();
    http_.clearRequests();
    problems_.clear();
    records_.clear();
    dictation_->invalidateCache();
    loop_.advance(std::chrono::seconds(10));
    serve(kB, "from B");
    c.chosen(http_);
    dictate();
    EXPECT_EQ(posts(), c.wantPosts);
    EXPECT_EQ(pasted(), c.wantPasted);
    EXPECT_EQ(dictation_->state(), c.wantState);
    EXPECT_EQ(problems_, c.wantProblems);
    ASSERT_EQ(records_.size(), 1u);
    EXPECT_EQ(records_[0].serverName, c.wantPasted ? "B" : "A");
    // Every request carries the pin of its server, and the token only where one is held.
    // A pinned server is our own: never probed. With B and this machine behind
    // it, A gets a short connection limit: a host that vanished holds nobody up.
    for (const auto& r : http_.requests()) {
      EXPECT_EQ(r.method, "POST") << r.url;
      if (r.url.rfind(kA, 0) == 0) {
        EXPECT_EQ(r.connectTimeout, Dictation::kFailoverConnectTimeout);
      }
      const bool toA = r.url.rfind(kA, 0) == 0;
      const bool toB = r.url.rfind(kB, 0) == 0;
      EXPECT_EQ(r.pinnedKey, toA ? kKeyA : toB ? kKeyB : "") << r.url;
      const bool bearer =
          std::find(r.headers.begin(), r.headers.end(),
                    std::pair<std::string, std::string>("Authorization", "Bearer tok-A")) != r.headers.end();
      EXPECT_EQ(bearer, toA) << r.url;
    }
  }
}

TEST_F(FailoverTest, ThisMachineIsTheLastResortAndTheChoiceComesBackFirst) {
  serve(kLocal, "from here");
  dictate();
  EXPECT_EQ(pasted(), "from here");
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].serverName, "This computer");
  EXPECT_EQ(records_[0].serverAddress, kLocal + "/inference");
  // The last resort keeps the usual connection limit: nothing comes after it.
  EXPECT_EQ(http_.requests().back().connectTimeout, std::chrono::seconds(10));
  EXPECT_EQ(config_.serverMode, ServerMode::discoveredRemote("A", "a.local", 8443)) << "the choice is kept";
  EXPECT_EQ(dictation_->failoverNotice(), "A did not answer: This computer transcribed the last dictation.");

  // A is back: the next recording goes to it, and to it alone.
  http_.clearRequests();
  serve(kA, "from A");
  dictate();
  EXPECT_EQ(pasted(), "from A");
  EXPECT_THAT(posts(), ElementsAre(kA + "/inference"));
  EXPECT_EQ(records_.back().serverName, "A");
  EXPECT_EQ(dictation_->failoverNotice(), std::nullopt) << "the chosen server answered again";

  // Nothing answers at all: unreachable, naming the chosen server.
  http_.clearRoutes();
  dictate();
  EXPECT_EQ(dictation_->state(), S::unreachable("Couldn't reach server at " + kA));
}

TEST_F(FailoverTest, UntrustedServersNeverReceiveAudio) {
  // A plain server never confirmed, chosen; and an unpinned one on the list.
  config_.serverMode = ServerMode::discoveredRemote("Plain", "plain.local", 8080);
  Entry newcomer = pinnedServer("New", kKeyEvil, 99);
  remotes_ = {Entry{"Plain", "plain.local", 8080, "m", 50.0, {}}, newcomer};
  serve("http://plain.local:8080", "anything");
  serve("https://New.local:8443", "anything");
  serve(kLocal, "from here");
  dictate();
  // The choice is refused outright rather than replaced behind the user's back.
  EXPECT_THAT(http_.requests(), ::testing::IsEmpty());
  EXPECT_EQ(pasted(), std::nullopt);
  EXPECT_EQ(dictation_->state(), S::error("Plain is not encrypted: confirm it in the server list first"));
  EXPECT_EQ(trust_.pinnedKey("New"), std::nullopt) << "only a choice pins";

  // Once allowed, it is used in clear; a token held for that name is not sent in clear.
  ASSERT_TRUE(trust_.allowPlain("Plain").ok());
  ASSERT_TRUE(trust_.saveToken("Plain", "tok-P").ok());
  loop_.advance(std::chrono::seconds(5));
  dictate();
  EXPECT_EQ(pasted(), "anything");
  EXPECT_THAT(posts(), ElementsAre("http://plain.local:8080/inference"));
  for (const auto& r : http_.requests()) {
    for (const auto& [name, value] : r.headers) EXPECT_NE(name, "Authorization") << r.url;
  }
}

}  // namespace
}  // namespace hb::app
