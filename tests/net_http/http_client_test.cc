// The libcurl client against a real HTTP server on loopback.
#include "net/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

namespace hb::net {
namespace {

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Thing", "Yes");
      res.set_content("hi", "text/plain");
    });
    srv_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      // The server parses multipart bodies into parts; echo what it understood.
      std::string out = req.get_header_value("Content-Type") + "|" + req.body;
      if (req.is_multipart_form_data()) {
        auto f = req.get_file_value("file");
        out += f.filename + "|" + f.content_type + "|" + f.content + "|" + req.get_file_value("response_format").content;
      }
      res.set_content(out, "text/plain");
    });
    srv_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(300000, 'x'), "text/plain");
    });
    srv_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // Holds the reply until the test is done with it (bounded so shutdown never hangs).
      for (int i = 0; i < 500 && !release_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      res.set_content("late", "text/plain");
    });
    srv_.Post("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", "/hello");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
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
  std::atomic<bool> release_{false};
  CurlHttpClient client_;
};

TEST_F(HttpClientTest, GetAndPostRoundTrip) {
  auto r = client_.send({.url = url("/hello")});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hi");
  bool found = false;
  for (auto& [k, v] : r->headers) found |= (k == "x-thing" && v == "Yes");
  EXPECT_TRUE(found);

  MultipartForm form("BOUNDARY");
  form.addFile("file", "canned.wav", "application/octet-stream", std::string("RI\0FF", 5));
  form.addField("response_format", "json");
  std::string body = form.finish();
  EXPECT_EQ(body, "--BOUNDARY\r\nContent-Disposition: form-data; name=\"file\"; filename=\"canned.wav\"\r\n"
                  "Content-Type: application/octet-stream\r\n\r\n" +
                      std::string("RI\0FF", 5) +
                      "\r\n--BOUNDARY\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\n"
                      "json\r\n--BOUNDARY--\r\n");
  auto p = client_.send({.method = "POST", .url = url("/echo"), .headers = {{"Content-Type", form.contentType()}},
                         .body = body});
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->status, 201);
  EXPECT_EQ(p->body, "multipart/form-data; boundary=BOUNDARY|canned.wav|application/octet-stream|" +
                         std::string("RI\0FF", 5) + "|json");
  auto plain = client_.send({.method = "POST", .url = url("/echo"), .body = "raw"});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->body, "application/x-www-form-urlencoded|raw");
}

TEST_F(HttpClientTest, BodyOverCapIsAnErrorNotATruncatedReply) {
  auto r = client_.send({.url = url("/big"), .maxResponseBytes = 1000});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kResponseTooLarge)) << r.error().message();
  EXPECT_TRUE(client_.send({.url = url("/big"), .maxResponseBytes = 300000}).ok());
}

TEST_F(HttpClientTest, TimeoutAndCancellationEndASilentServer) {
  auto r = client_.send({.url = url("/slow"), .timeout = std::chrono::milliseconds(300)});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(kHttpTimeout)) << r.error().message();

  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  auto c = client_.send({.url = url("/slow")}, stop.get_token());
  canceller.join();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().is(kCanceled)) << c.error().message();
}

TEST_F(HttpClientTest, RefusesOtherSchemesAndDoesNotFollowRedirectsUnasked) {
  for (const char* u : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    auto r = client_.send({.url = u});
    ASSERT_FALSE(r.ok()) << u;
    EXPECT_NE(r.error().message().find("only http and https"), std::string::npos);
  }
  auto r = client_.send({.method = "POST", .url = url("/moved"), .body = "x"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 307);
  auto refused = client_.send({.url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("GET http://127.0.0.1:1/: "), std::string::npos);
}

}  // namespace
}  // namespace hb::net
