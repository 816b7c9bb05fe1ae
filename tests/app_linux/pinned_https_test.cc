// The client's HTTP adapter against a TLS server on loopback whose key is
// made here: the pin decides, a bearer token travels, a wrong key sends
// nothing.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "app/core/dictation/dictation.h"
#include "app/linux/curl_http_client.h"
#include "app/testing/fake_secret_store.h"
#include "base/key_fingerprint.h"
#include "client_fakes.h"

namespace hb::app {
namespace {

// A throwaway ECDSA P-256 key with a self-signed certificate for it.
struct ServerKey {
  // Makes a P-256 key and a certificate that signs itself with SHA-256: serial 1, subject and
  // issuer both CN=test, valid from now for an hour.
  ServerKey() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
  ~ServerKey() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ServerKey(const ServerKey&) = delete;
  ServerKey& operator=(const ServerKey&) = delete;

  // Base64 of the SHA-256 of the DER-encoded public key, so the pin follows the key and not the
  // certificate.
  std::string fingerprint() const {
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key, &der);
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int hashLen = 0;
    EVP_Digest(der, static_cast<std::size_t>(len), hash, &hashLen, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    return encodeBase64(std::string_view(reinterpret_cast<const char*>(hash), hashLen));
  }

  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

class PinnedHttpsTest : public ::testing::Test {
 protected:
  // Serves on a free loopback port. The handler counts requests and body bytes and answers 401
  // unless the exact bearer token comes with the request.
  void SetUp() override {
    server_ = std::make_unique<httplib::SSLServer>(key_.cert, key_.key);
    ASSERT_TRUE(server_->is_valid());
    server_->Post("/inference", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      bodyBytes_ += req.body.size();
      if (req.get_header_value("Authorization") != "Bearer tok-123") {
        res.status = 401;
        res.set_header("WWW-Authenticate", "Bearer");
        res.set_content(R"({"error":"pairing required"})", "application/json");
        return;
      }
      res.set_content(R"({"text":"hello"})", "application/json");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    // Waiting for is_running keeps a test from connecting before the server listens.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Tests that stop the server early leave an empty thread in thread_, so this join still has
  // something to join.
  void TearDown() override {
    server_->stop();
    thread_.join();
  }

  // The 50000-byte body lets bodyBytes_ show whether the recording was sent.
  HttpRequest post(std::string pin, bool withToken) const {
    HttpRequest r;
    r.method = "POST";
    r.url = "https://127.0.0.1:" + std::to_string(port_) + "/inference";
    r.body = std::string(50000, 'a');  // stands for the recording
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.pinnedKey = std::move(pin);
    if (withToken) r.headers.emplace_back("Authorization", "Bearer tok-123");
    r.connectTimeout = std::chrono::milliseconds(5000);
    r.timeout = std::chrono::milliseconds(10000);
    return r;
  }

  ServerKey key_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<std::size_t> bodyBytes_{0};
  CurlHttpClient http_;
};

TEST_F(PinnedHttpsTest, TheRightPinWithATokenIsAnswered) {
  auto resp = http_.send(post(key_.fingerprint(), true));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, R"({"text":"hello"})");
  // The server received the whole body.
  EXPECT_EQ(bodyBytes_.load(), 50000u);
}

TEST_F(PinnedHttpsTest, WithoutATokenThe401ComesBackAsAnAnswer) {
  auto resp = http_.send(post(key_.fingerprint(), false));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 401);
  // A 401 is an answer, not a transport error, and exactly one request reached the server.
  EXPECT_EQ(requests_.load(), 1);
}

TEST_F(PinnedHttpsTest, AnotherKeyIsRefusedBeforeAnythingIsSentAndNamed) {
  ServerKey other;
  auto resp = http_.send(post(other.fingerprint(), true));
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().is(kHttpKeyMismatch)) << resp.error().message();
  // The alert shows the key the server presented.
  EXPECT_EQ(presentedKey(resp.error()), key_.fingerprint()) << resp.error().message();
  // Zero requests and zero bytes show that the refusal came during the TLS handshake, before any
  // HTTP was sent.
  EXPECT_EQ(requests_.load(), 0);
  EXPECT_EQ(bodyBytes_.load(), 0u);

  // A pin on a plain URL is refused outright rather than ignored.
  HttpRequest plain = post(key_.fingerprint(), true);
  // Same pin and token, but plain HTTP.
  plain.url = "http://127.0.0.1:" + std::to_string(port_) + "/inference";
  EXPECT_FALSE(http_.send(plain).ok());
  EXPECT_EQ(requests_.load(), 0);
}

TEST_F(PinnedHttpsTest, WithoutAPinAnUnknownAuthorityIsRefused) {
  // The self-signed certificate is trusted through the pin only.
  auto resp = http_.send(post("", true));
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(requests_.load(), 0);
}

TEST_F(PinnedHttpsTest, ARefusedConnectionIsCannotConnect) {
  HttpRequest r = post(key_.fingerprint(), true);
  // The port stops listening before the request is sent, so the connection is refused.
  server_->stop();
  thread_.join();
  // A finished thread for TearDown to join; its stop call then finds the server already stopped.
  thread_ = std::thread([] {});
  auto resp = http_.send(r);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().is(kHttpCannotConnect)) << resp.error().message();
}

// A TLS transcription server on loopback that counts what it is sent.
struct LoopbackWhisper {
  // Each instance has its own key. GET / answers with a banner, and POST /inference counts the
  // post and returns text pasted into the JSON as it is.
  explicit LoopbackWhisper(const std::string& text) : server(key.cert, key.key) {
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("whisper.cpp server, POST /inference", "text/html");
    });
    server.Post("/inference", [this, text](const httplib::Request&, httplib::Response& res) {
      ++posts;
      res.set_content(R"({"text":")" + text + R"("})", "application/json");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackWhisper() { stop(); }
  // The joinable check makes stop safe to call twice, once here and once from the destructor.
  void stop() {
    if (!thread.joinable()) return;
    server.stop();
    thread.join();
  }
  // Marks the entry as TLS and carries this server's key fingerprint as its pin.
  MDNSBrowser::Entry entry(const std::string& name, double rtf) const {
    MDNSBrowser::Entry e{name, "127.0.0.1", port, "m", rtf, {}};
    e.tls = true;
    e.pk = key.fingerprint();
    return e;
  }

  ServerKey key;
  httplib::SSLServer server;
  std::thread thread;
  int port = 0;
  std::atomic<int> posts{0};
};

// The chosen server is gone: the same recording reaches the next trusted
// one over pinned TLS, well within two seconds of the release.
TEST(PinnedFailover, TheNextTrustedServerTranscribesWhenTheChosenOneIsDead) {
  LoopbackWhisper first("from the first"), second("from the second");
  testing::ClientFakes fakes;
  testing::FakeSecretStore secrets;
  TrustStore trust("", secrets);
  // Both keys are pinned under the names their entries advertise.
  ASSERT_TRUE(trust.pin("First", first.key.fingerprint()).ok());
  ASSERT_TRUE(trust.pin("Second", second.key.fingerprint()).ok());
  std::vector<MDNSBrowser::Entry> remotes = {first.entry("First", 30), second.entry("Second", 10)};
  Config config;
  // The configuration chooses First explicitly.
  config.serverMode = ServerMode::discoveredRemote("First", "127.0.0.1", first.port);
  CurlHttpClient http;
  std::vector<DictationRecord> records;
  Dictation::Env env{fakes.loop_,
                     fakes.background_,
                     http,
                     fakes.log_,
                     fakes.clock_,
                     fakes.audio_,
                     fakes.resamplers_,
                     fakes.paster_,
                     [&] { return config; },
                     std::string("/nonexistent/endpoint")};
  env.trust = &trust;
  env.remotes = [&] { return remotes; };
  env.onFinished = [&](const DictationRecord& r) { records.push_back(r); };
  auto dictation = Dictation::create(std::move(env));

  // First stops before recording starts, so any attempt to reach it is refused.
  first.stop();  // the chosen server dies
  dictation->beginRecord();
  ASSERT_TRUE(fakes.audio_.deliver(std::vector<float>(9600, 0.25f)));
  const auto released = std::chrono::steady_clock::now();
  dictation->endRecord();
  // The background work sends the request, then the loop runs what it posted back.
  fakes.background_.runAll();
  fakes.loop_.runPending();
  const auto took = std::chrono::steady_clock::now() - released;

  EXPECT_LT(took, std::chrono::seconds(2));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].serverName, "Second");
  EXPECT_EQ(records[0].text, "from the second");
  // First never received a post, and Second received exactly one.
  EXPECT_EQ(first.posts.load(), 0);
  EXPECT_EQ(second.posts.load(), 1);
  // The text went to the clipboard for pasting.
  EXPECT_EQ(fakes.keys_.clipboardAtPost().back(), "from the second");
}

}  // namespace
}  // namespace hb::app
