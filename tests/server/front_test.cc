// The front over real loopback sockets: a stand-in whisper-server behind it
// (cpp-httplib, recording what reached it) and libcurl in front, pinning the
// key the way clients do.
#include "server/front/front.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/key_fingerprint.h"
#include "base/strings.h"
#include "fakes.h"
#include "temp_dir.h"
#include "testing/recording_logger.h"

namespace hb::front {
namespace {

using hb::testing::TempDir;

// Records every request that reached it; /inference waits while `gate` is closed.
class Upstream {
 public:
  // One record per request, taken when the request arrives and before any gate wait.
  struct Seen {
    std::string method, path, contentType, file;  // file: the form's "file" part
    // Tests compare these ports to tell whether two requests shared a connection.
    int remotePort = 0;                           // the front's end of the connection
  };
  // Binds a free loopback port and listens on its own thread; the constructor returns only once
  // the server is running.
  Upstream() {
    server_.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("<html>whisper.cpp server</html>", "text/html");
    });
    server_.Post("/inference", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // record() ran before this wait, so a request held at the gate already shows in seen().
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return open_; });
      res.set_content(R"({"text":" hello world"})", "application/json");
    });
    server_.Post("/load", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("loaded", "text/plain");
    });
    port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing to a server that is not running yet.
    while (!server_.is_running()) std::this_thread::yield();
  }
  // Opening the gate first releases any handler blocked in /inference; otherwise stop() could not
  // finish and join() would hang.
  ~Upstream() {
    setOpen(true);
    server_.stop();
    thread_.join();
  }
  void setOpen(bool open) {
    {
      std::lock_guard lock(mu_);
      open_ = open;
    }
    cv_.notify_all();
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int port = 0;

 private:
  void record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    seen_.push_back({req.method, req.path, req.get_header_value("Content-Type"), req.get_file_value("file").content,
                     req.remote_port});
  }
  httplib::Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  std::vector<Seen> seen_;
};

// code is curl's transport result; status stays 0 when no HTTP answer was parsed, which the TLS
// test relies on.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
};

// The defaults make ask({}) a GET of "/", the probe.
struct Ask {
  std::string method = "GET";
  std::string path = "/";
  std::string body;
  std::vector<std::string> headers;
  std::string pin;  // "sha256//..." for TLS
  bool tls12Only = false;
};

// The curl write and header callback; returning size * n tells curl that every byte was taken.
size_t append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A fresh easy handle per request, so no connection is reused between calls; the scheme is https
// only when a pin is given.
Reply ask(int port, const Ask& a) {
  Reply r;
  CURL* curl = curl_easy_init();
  const std::string url = strformat("%s://127.0.0.1:%d%s", a.pin.empty() ? "http" : "https", port, a.path.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, a.method.c_str());
  if (a.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, a.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(a.body.size()));
  }
  curl_slist* headers = nullptr;
  for (const std::string& h : a.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (!a.pin.empty()) {
    // Trust comes from the pin alone, as in the client.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_PINNEDPUBLICKEY, a.pin.c_str());
    // Caps both the minimum and the maximum at TLS 1.2, so the handshake succeeds only if the
    // server still accepts 1.2.
    if (a.tls12Only)
      curl_easy_setopt(curl, CURLOPT_SSLVERSION,
                       static_cast<long>(CURL_SSLVERSION_TLSv1_2) | CURL_SSLVERSION_MAX_TLSv1_2);
  }
  // Bounds each request at 20 seconds, so a front that never answers fails the test instead of
  // hanging it.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
  r.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return r;
}

// A multipart body with boundary XyZ and one "file" part; the Content-Type header must name the
// same boundary.
const std::string kForm =
    "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
    "Content-Type: application/octet-stream\r\n\r\nRIFF....WAVE\r\n--XyZ--\r\n";

// Adds a Bearer header only for a non-empty token, so inference() sends no credentials.
Ask inference(const std::string& token = "") {
  Ask a{"POST", "/inference", kForm, {"Content-Type: multipart/form-data; boundary=XyZ"}, "", false};
  if (!token.empty()) a.headers.push_back("Authorization: Bearer " + token);
  return a;
}

// Members are destroyed in reverse order, so front goes before upstream and upstream before log
// and dir.
class FrontTest : public ::testing::Test {
 public:
  // Port 0 lets the front choose its own port, which is kept for ask().
  void open(FrontOptions options) {
    front = std::make_unique<Front>(log, std::move(options));
    Result<int> p = front->open("127.0.0.1", 0, upstream.port);
    ASSERT_TRUE(p.ok()) << p.error().message();
    port = *p;
  }
  Reply ask(Ask a) {
    // When the front speaks TLS and the test gave no pin, it pins the front's own fingerprint, as
    // a paired client would.
    if (!front->fingerprint().empty() && a.pin.empty()) a.pin = "sha256//" + front->fingerprint();
    return front::ask(port, a);
  }

  TempDir dir;
  hb::testing::WatchedLogger log;
  Upstream upstream;
  std::unique_ptr<Front> front;
  int port = 0;
};

TEST_F(FrontTest, PassesTheProbeAndTranscriptionsAndNothingElse) {
  open({});
  Reply probe = ask({});
  EXPECT_EQ(probe.status, 200);
  EXPECT_EQ(probe.body, "<html>whisper.cpp server</html>");
  Reply text = ask(inference());
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.body, R"({"text":" hello world"})");
  const std::vector<Upstream::Seen> passed = upstream.seen();
  ASSERT_EQ(passed.size(), 2u);
  EXPECT_EQ(passed[1].path, "/inference");
  EXPECT_EQ(passed[1].contentType, "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(passed[1].file, "RIFF....WAVE");

  // The model loader and every other path or method stay behind the front.
  const Ask refused[] = {{"POST", "/load", "model=/etc/passwd", {}, "", false},
                         {"GET", "/load", "", {}, "", false},
                         {"GET", "/inference", "", {}, "", false},
                         {"POST", "/pair", R"({"code":"123456"})", {}, "", false},
                         {"DELETE", "/", "", {}, "", false},
                         {"POST", "/inference/../load", "x", {}, "", false},
                         {"GET", "/index.html", "", {}, "", false}};
  for (const Ask& a : refused) {
    SCOPED_TRACE(a.method + " " + a.path);
    EXPECT_EQ(ask(a).status, 404);
  }
  EXPECT_EQ(upstream.seen().size(), 2u) << "nothing refused may reach whisper-server";
}

// whisper-server writes an answer's header and body apart, with Nagle's rule
// on: over a kept-alive connection the body waited for the front's delayed
// ACK, 40 ms on every transcription.
TEST_F(FrontTest, EachTranscriptionGoesUpstreamOnAConnectionOfItsOwn) {
  open({});
  ASSERT_EQ(ask(inference()).status, 200);
  ASSERT_EQ(ask(inference()).status, 200);
  const std::vector<Upstream::Seen> passed = upstream.seen();
  ASSERT_EQ(passed.size(), 2u);
  // Different client ports at the upstream prove two separate upstream connections.
  EXPECT_NE(passed[0].remotePort, passed[1].remotePort);
}

// The cap counts the whole body. The framing around the audio is 83 bytes, so 900 audio bytes make
// 983, under 1024, while 2048 make 2131 and get 413.
TEST_F(FrontTest, BodiesOverTheCapAre413) {
  auto formOf = [](size_t audioBytes) {
    Ask a = inference();
    a.body = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\n" +
             std::string(audioBytes, 'x') + "\r\n--XyZ--\r\n";
    return a;
  };
  open(FrontOptions{{}, nullptr, 1024, kMaxWaiting});
  EXPECT_EQ(ask(formOf(2048)).status, 413);
  Reply fitted = ask(formOf(900));
  EXPECT_EQ(fitted.status, 200) << fitted.headers << fitted.body;
  ASSERT_EQ(upstream.seen().size(), 1u);
  EXPECT_EQ(upstream.seen()[0].file, std::string(900, 'x'));
}

TEST_F(FrontTest, HoldsOneRunningAndTheWaitingCapThenRefusesWithRetryAfter) {
  // A waiting cap of 1: one request runs upstream and one waits, so held() reaches 2 before
  // refusals start.
  open(FrontOptions{{}, nullptr, kMaxBodyBytes, 1});
  // Closing the gate keeps the first request inside the upstream, so it stays held.
  upstream.setOpen(false);
  auto first = std::async(std::launch::async, [&] { return ask(inference()); });
  // waitForChange blocks until held() differs from the value passed, then returns the new count.
  EXPECT_EQ(front->waitForChange(0, {}), 1);
  auto second = std::async(std::launch::async, [&] { return ask(inference()); });
  EXPECT_EQ(front->waitForChange(1, {}), 2);

  Reply busy = ask(inference());
  EXPECT_EQ(busy.status, 503);
  // Header names are case-insensitive, so the headers are lowercased before searching.
  EXPECT_NE(toLower(busy.headers).find("retry-after: 1\r\n"), std::string::npos) << busy.headers;
  EXPECT_EQ(front->held(), 2);
  // The probe is not held in the queue.
  EXPECT_EQ(ask({}).status, 200);

  upstream.setOpen(true);
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  // The held count drops after the replies are sent, so the test spins until it reaches 0.
  EXPECT_TRUE(hb::testing::eventually([&] { return front->held() == 0; }));
}

TEST_F(FrontTest, UpstreamGoneIs502) {
  auto gone = std::make_unique<Upstream>();
  const int deadPort = gone->port;
  // Destroying the upstream leaves its port with no listener; open() below still succeeds.
  gone.reset();
  front = std::make_unique<Front>(log, FrontOptions{});
  Result<int> p = front->open("127.0.0.1", 0, deadPort);
  ASSERT_TRUE(p.ok());
  port = *p;
  EXPECT_EQ(ask(inference()).status, 502);
  // A failed upstream exchange still releases its place in the queue.
  EXPECT_EQ(front->held(), 0);
}

TEST_F(FrontTest, SpeaksOnlyTls13WithItsOwnPinnedKey) {
  const std::string state = dir / "state";
  // The key comes from the state directory and is created there on first use, so the fingerprint
  // must match the stored key.
  open(FrontOptions{[state] { return loadOrMakeKey(state); }, nullptr, kMaxBodyBytes, kMaxWaiting});
  ASSERT_TRUE(isKeyFingerprint(front->fingerprint()));
  EXPECT_EQ(front->fingerprint(), keyFingerprint(loadKey(state)->get()));

  Reply pinned = ask(inference());
  EXPECT_EQ(pinned.code, CURLE_OK);
  EXPECT_EQ(pinned.status, 200);
  EXPECT_EQ(ask({"POST", "/load", "x", {}, "", false}).status, 404);

  Ask otherPin = inference();
  // A pin over 32 arbitrary bytes, which cannot match the front's key.
  otherPin.pin = "sha256//" + encodeBase64(std::string(32, 'k'));
  Reply impostor = ask(otherPin);
  EXPECT_EQ(impostor.code, CURLE_SSL_PINNEDPUBKEYNOTMATCH);
  Ask old = inference();
  old.tls12Only = true;
  EXPECT_NE(ask(old).code, CURLE_OK);
  // Plain HTTP sent to the TLS port gets no parsable answer, so the status stays 0.
  EXPECT_EQ(front::ask(port, inference()).status, 0) << "plain HTTP must get no answer from a TLS front";
  EXPECT_EQ(upstream.seen().size(), 1u);
}

TEST_F(FrontTest, PairingGuardsTranscriptionsButNotTheProbe) {
  std::int64_t now = 1'800'000'000;
  // A fixed clock read through the lambda, plus real randomness for codes and tokens.
  Pairing pairing(
      dir.path(), [&] { return now; }, secureRandom);
  const std::string state = dir / "state";
  open(FrontOptions{[state] { return loadOrMakeKey(state); }, &pairing, kMaxBodyBytes, kMaxWaiting});

  Reply without = ask(inference());
  EXPECT_EQ(without.status, 401);
  EXPECT_EQ(without.body, R"({"error":"pairing required"})");
  EXPECT_NE(toLower(without.headers).find("www-authenticate: bearer\r\n"), std::string::npos) << without.headers;
  // A well-formed but never issued token is refused like a missing one.
  EXPECT_EQ(ask(inference(std::string(43, 'A'))).status, 401);
  EXPECT_EQ(ask({}).status, 200);

  const std::string code = *pairing.issueCode();
  // Picks a code guaranteed to differ from the issued one.
  const std::string wrongCode = code == "000000" ? "000001" : "000000";
  Reply wrong = ask({"POST", "/pair", R"({"code":")" + wrongCode + R"(","client":"laptop"})", {}, "", false});
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.body, R"({"error":"wrong code"})");
  EXPECT_EQ(ask({"POST", "/pair", "not json", {}, "", false}).status, 400);
  // A pairing body one byte over the cap is refused with 413.
  EXPECT_EQ(ask({"POST", "/pair", std::string(kMaxPairBodyBytes + 1, ' '), {}, "", false}).status, 413);

  Reply paired = ask({"POST", "/pair", R"({"code":")" + code + R"(","client":"laptop"})", {}, "", false});
  ASSERT_EQ(paired.status, 200) << paired.body;
  // The token follows the 10 characters of {"token":" and is 43 characters long.
  const std::string token = paired.body.substr(10, 43);
  EXPECT_EQ(paired.body, R"({"token":")" + token + R"("})");
  // A code works once: a second pairing with it gets 403.
  EXPECT_EQ(ask({"POST", "/pair", R"({"code":")" + code + R"(","client":"again"})", {}, "", false}).status, 403);

  EXPECT_EQ(ask(inference(token)).status, 200);
  ASSERT_TRUE(pairing.revoke("laptop").ok());
  // Revoking takes effect on the next request, with no restart of the front.
  EXPECT_EQ(ask(inference(token)).status, 401);
  // Only the paired request reached whisper-server (after the probe).
  EXPECT_EQ(upstream.seen().size(), 2u);
  // Neither the code nor the token shows in the log.
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find(code), std::string::npos) << line;
    EXPECT_EQ(line.find(token), std::string::npos) << line;
  }
  EXPECT_TRUE(log.contains("hushbeacon: paired client \"laptop\""));
}

}  // namespace
}  // namespace hb::front
