// Both HTTP clients against a real HTTP server on loopback.
#include "net/curl_http_client.h"
#include "net/plain_http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

namespace hb::net {
namespace {

// Test fixture that each typed test gets fresh: SetUp registers fixed routes on an httplib server,
// binds it to a free loopback port, runs its listen loop on a thread and waits until it is
// running; TearDown releases any held /slow reply before stopping and joining, so shutdown does
// not wait out the handler's sleep.
template <class Client>
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The header is set with mixed case; GetAndPostRoundTrip expects the client to report its name
    // as "x-thing".
    srv_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Thing", "Yes");
      res.set_content("hi", "text/plain");
    });
    // Replies 201 with the request's Content-Type, a bar, then the raw body; for multipart
    // requests it also appends the parsed file's name, type and content and the response_format
    // field, each after a bar.
    srv_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      // The server parses multipart bodies into parts; echo what it understood.
      std::string out = req.get_header_value("Content-Type") + "|" + req.body;
      if (req.is_multipart_form_data()) {
        auto f = req.get_file_value("file");
        out +=
            f.filename + "|" + f.content_type + "|" + f.content + "|" + req.get_file_value("response_format").content;
      }
      res.set_content(out, "text/plain");
    });
    srv_.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      // Each call writes 1000 bytes, so offset steps by 1000; the letter is 'a' + offset/1000 %
      // 26, so the thirtieth piece (offset 29000, 29 % 26 = 3) is 'd', and at offset 30000 the
      // stream ends at exactly 30000 bytes.
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset < 30000) {
          std::string piece(1000, static_cast<char>('a' + offset / 1000 % 26));
          sink.write(piece.data(), piece.size());
        } else {
          sink.done();
        }
        return true;
      });
    });
    // 300000 bytes: over a 1000-byte cap, and exactly equal to the 300000-byte cap that must still
    // succeed.
    srv_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(300000, 'x'), "text/plain");
    });
    // Polls release_ every 10 ms for at most 500 rounds, about five seconds, far longer than the
    // 300 ms timeout and 100 ms cancel the tests use.
    srv_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // Holds the reply until the test is done with it (bounded so shutdown never hangs).
      for (int i = 0; i < 500 && !release_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      res.set_content("late", "text/plain");
    });
    // A redirect whose Location the clients must report rather than follow.
    srv_.Post("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", "/hello");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    // The busy wait after this keeps the first request from racing the listener's start.
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    release_ = true;
    srv_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  // Atomic because server worker threads read it while TearDown writes it.
  std::atomic<bool> release_{false};
  Client client_;
};

using Clients = ::testing::Types<CurlHttpClient, PlainHttpClient>;
// Every TYPED_TEST below runs once with each client type.
TYPED_TEST_SUITE(HttpClientTest, Clients);

TYPED_TEST(HttpClientTest, GetAndPostRoundTrip) {
  auto r = this->client_.send({.url = this->url("/hello")});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hi");
  bool found = false;
  // Header names are matched in lower case against the original value.
  for (auto& [k, v] : r->headers) found |= (k == "x-thing" && v == "Yes");
  EXPECT_TRUE(found);

  MultipartForm form("BOUNDARY");
  // The length argument keeps the embedded NUL byte, so the form must carry binary content intact.
  form.addFile("file", "canned.wav", "application/octet-stream", std::string("RI\0FF", 5));
  form.addField("response_format", "json");
  std::string body = form.finish();
  EXPECT_EQ(body,
            "--BOUNDARY\r\nContent-Disposition: form-data; name=\"file\"; filename=\"canned.wav\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" +
                std::string("RI\0FF", 5) +
                "\r\n--BOUNDARY\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\n"
                "json\r\n--BOUNDARY--\r\n");
  auto p = this->client_.send(
      {.method = "POST", .url = this->url("/echo"), .headers = {{"Content-Type", form.contentType()}}, .body = body});
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->status, 201);
  EXPECT_EQ(p->body, "multipart/form-data; boundary=BOUNDARY|canned.wav|application/octet-stream|" +
                         std::string("RI\0FF", 5) + "|json");
  // Without a multipart Content-Type the echo carries the raw body after the first bar, whatever
  // content type the client sent.
  auto plain = this->client_.send({.method = "POST", .url = this->url("/echo"), .body = "raw"});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->body.substr(plain->body.find('|')), "|raw");
}

TYPED_TEST(HttpClientTest, BodyOverCapIsAnErrorNotATruncatedReply) {
  auto r = this->client_.send({.url = this->url("/big"), .maxResponseBytes = 1000});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kResponseTooLarge)) << r.error().message();
  // A cap equal to the body size is not exceeded.
  EXPECT_TRUE(this->client_.send({.url = this->url("/big"), .maxResponseBytes = 300000}).ok());
  auto chunked = this->client_.send({.url = this->url("/chunked")});
  ASSERT_TRUE(chunked.ok()) << chunked.error().message();
  EXPECT_EQ(chunked->body.size(), 30000u);
  EXPECT_EQ(chunked->body.substr(29999), "d");
  // The cap also applies to a chunked body whose total size is unknown until it ends.
  auto chunkedCap = this->client_.send({.url = this->url("/chunked"), .maxResponseBytes = 20000});
  ASSERT_FALSE(chunkedCap.ok());
  EXPECT_TRUE(chunkedCap.error().is(kResponseTooLarge)) << chunkedCap.error().message();
}

TYPED_TEST(HttpClientTest, TimeoutAndCancellationEndASilentServer) {
  // The server holds the reply up to five seconds, so only the 300 ms timeout can end this
  // request.
  auto r = this->client_.send({.url = this->url("/slow"), .timeout = std::chrono::milliseconds(300)});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kHttpTimeout)) << r.error().message();

  // No timeout is set on this request; only the stop request made 100 ms later from another thread
  // can end it, and it must surface as kCanceled.
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  auto c = this->client_.send({.url = this->url("/slow")}, stop.get_token());
  canceller.join();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().is(kCanceled)) << c.error().message();
}

TYPED_TEST(HttpClientTest, RefusesOtherSchemesAndDoesNotFollowRedirectsUnasked) {
  for (const char* u : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    auto r = this->client_.send({.url = u});
    ASSERT_FALSE(r.ok()) << u;
    EXPECT_NE(r.error().message().find("only http"), std::string::npos) << r.error().message();
  }
  auto r = this->client_.send({.method = "POST", .url = this->url("/moved"), .body = "x"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 307);
  // Nothing listens on loopback port 1, so the connect fails, and the error names the method and
  // URL.
  auto refused = this->client_.send({.url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("GET http://127.0.0.1:1/: "), std::string::npos);
}

// The scheme matches in any case, the port defaults to "80", brackets are stripped from an IPv6
// host, a fragment is dropped and a bare query gets "/" before it; bad inputs cover other schemes,
// empty host, ports 0, 65536 and non-numeric, an unclosed bracket, user info, a space and CR/LF in
// the target.
TEST(PlainHttpClient, UrlParsing) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;
    const char* target;
  } good[] = {
      {"http://127.0.0.1:8080/inference", "127.0.0.1", "8080", "/inference"},
      {"HTTP://studio.local", "studio.local", "80", "/"},
      {"http://[fe80::1]:9/a?b=c#frag", "fe80::1", "9", "/a?b=c"},
      {"http://h?q", "h", "80", "/?q"},
  };
  for (const auto& c : good) {
    auto u = parsePlainUrl(c.url);
    ASSERT_TRUE(u.ok()) << c.url << ": " << u.error().message();
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
  for (const char* bad : {"https://h/", "http://", "http://:80/", "http://h:0/", "http://h:65536/", "http://h:x/",
                          "http://[::1/", "http://u:p@h/", "http://h/a b", "http://h/a\r\nX: y"}) {
    EXPECT_FALSE(parsePlainUrl(bad).ok()) << bad;
  }
}

// The cap here is 1 MiB; a body must match Content-Length exactly, an HTTP/1.0 reply without a
// length reads to end of input, chunk extensions after ';' are skipped, and overflowing, truncated
// or non-hex chunk sizes, duplicate lengths, a four-digit status, another protocol, a header
// without a colon and a missing blank line are all refused.
TEST(PlainHttpClient, ResponseParsingNeverTrustsLengths) {
  struct Case {
    std::string raw;
    bool ok;
    int status;
    std::string body;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", true, 200, "hi"},
      {"HTTP/1.0 500 Oops\r\n\r\nclosed by server", true, 500, "closed by server"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n1;x=y\r\n!\r\n0\r\n\r\n", true, 200, "hi!"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\nshort", false, 0, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nhi!", false, 0, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, 0, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nhi", false, 0, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhi", false, 0, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, 0, ""},
      {"HTTP/1.1 2000 OK\r\n\r\n", false, 0, ""},
      {"SIP/2.0 200 OK\r\n\r\n", false, 0, ""},
      {"HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", false, 0, ""},
      {"HTTP/1.1 200 OK\r\n", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto r = parseHttpResponse(c.raw, 1 << 20);
    ASSERT_EQ(r.ok(), c.ok) << c.raw;
    if (!c.ok) continue;
    EXPECT_EQ(r->status, c.status) << c.raw;
    EXPECT_EQ(r->body, c.body) << c.raw;
  }
  // A 5-byte body against a 4-byte cap fails with kResponseTooLarge instead of returning four
  // bytes.
  EXPECT_TRUE(parseHttpResponse("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 4).error().is(kResponseTooLarge));
}

}  // namespace
}  // namespace hb::net
