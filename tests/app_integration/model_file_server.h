// A tiny HTTP/1.1 file server on 127.0.0.1 for the model download's tests,
// written on plain sockets so that every byte and every misbehaviour is ours
// to choose: it honours Range with If-Range or ignores it, answers 404, sends
// a body shorter than it announced and closes, or drops the connection (RST)
// halfway, and can be throttled. "/model.bin" is the file, and so is each
// path of `files` with its content; "/redirect" sends
// a 302 with the relative location "/model.bin". It answers one connection
// at a time and records what each request carried and how many body bytes
// went out.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hb::app::testing {

class ModelFileServer {
 public:
  enum class Mode { rangeCapable, ignoresRange, notFound, shortBody, dropHalfway };
  struct Seen {
    std::string path, range, ifRange, userAgent;
    int status = 0;
    long long bodyBytes = 0;  // body bytes written to the socket
  };

  static constexpr const char* kETag = "\"m1\"";

  explicit ModelFileServer(std::string content, std::map<std::string, std::string> files = {})
      : content_(std::move(content)), files_(std::move(files)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A server that could not listen would make every test fail for the wrong reason.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      ADD_FAILURE() << "model file server: cannot listen on the loopback interface";
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::pipe2(stopPipe_, O_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~ModelFileServer() {
    stopping_ = true;
    (void)!::write(stopPipe_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
  }

  std::atomic<Mode> mode{Mode::rangeCapable};
  std::atomic<long long> bytesPerSecond{0};  // 0: as fast as the socket takes them

  std::string url(const std::string& path = "/model.bin") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::string& content() const { return content_; }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return {seen_.begin(), seen_.end()};
  }
  long long bodyBytesSent() const {
    std::lock_guard lock(mu_);
    long long n = 0;
    for (const auto& s : seen_) n += s.bodyBytes;
    return n;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
    }
  }

  static std::string headerValue(const std::string& head, const char* name) {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    std::string key = std::string("\r\n") + name + ":";
    auto at = lower.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    auto end = head.find("\r\n", at);
    std::string v = head.substr(at, end - at);
    v.erase(0, v.find_first_not_of(' '));
    return v;
  }

  bool sendAll(int c, const char* p, std::size_t n, Seen* counted) {
    while (n > 0) {
      ssize_t w = ::send(c, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      if (counted != nullptr) {
        std::lock_guard lock(mu_);
        counted->bodyBytes += w;
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  void handle(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    Seen* seen;
    {
      std::lock_guard lock(mu_);
      seen_.push_back({});  // a deque: the entry stays where it is while it is filled
      seen = &seen_.back();
      auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
      seen->path = head.substr(sp1 + 1, sp2 - sp1 - 1);
      seen->range = headerValue(head, "range");
      seen->ifRange = headerValue(head, "if-range");
      seen->userAgent = headerValue(head, "user-agent");
    }
    respond(c, *seen);
    ::close(c);
  }

  void respond(int c, Seen& seen) {
    const Mode m = mode.load();
    const auto file = files_.find(seen.path);
    const std::string& content = file != files_.end() ? file->second : content_;
    const long long size = static_cast<long long>(content.size());
    auto status = [&](int code) {
      std::lock_guard lock(mu_);
      seen.status = code;
    };
    if (seen.path == "/redirect") {
      status(302);
      std::string r = "HTTP/1.1 302 Found\r\nLocation: /model.bin\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      sendAll(c, r.data(), r.size(), nullptr);
      return;
    }
    if ((seen.path != "/model.bin" && file == files_.end()) || m == Mode::notFound) {
      status(404);
      std::string r = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";
      sendAll(c, r.data(), r.size(), nullptr);
      return;
    }
    long long from = 0;
    std::string extra;
    int code = 200;
    if (m == Mode::rangeCapable && seen.range.rfind("bytes=", 0) == 0 &&
        (seen.ifRange.empty() || seen.ifRange == kETag)) {
      from = std::stoll(seen.range.substr(6));
      if (from >= size) {
        status(416);
        std::string r = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
                        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        sendAll(c, r.data(), r.size(), nullptr);
        return;
      }
      code = 206;
      extra = "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" +
              std::to_string(size) + "\r\n";
    }
    status(code);
    std::string r = std::string("HTTP/1.1 ") + (code == 206 ? "206 Partial Content" : "200 OK") +
                    "\r\nContent-Length: " + std::to_string(size - from) + "\r\nETag: " + kETag +
                    "\r\nAccept-Ranges: bytes\r\nConnection: close\r\n" + extra + "\r\n";
    if (!sendAll(c, r.data(), r.size(), nullptr)) return;
    long long end = size;
    if (m == Mode::shortBody || m == Mode::dropHalfway) end = from + (size - from) / 2;
    const auto started = std::chrono::steady_clock::now();
    constexpr long long kPiece = 64 * 1024;
    for (long long at = from; at < end && !stopping_;) {
      const long long n = std::min(kPiece, end - at);
      if (!sendAll(c, content.data() + at, static_cast<std::size_t>(n), &seen)) return;
      at += n;
      if (long long rate = bytesPerSecond.load(); rate > 0) {
        std::this_thread::sleep_until(started + std::chrono::microseconds((at - from) * 1'000'000 / rate));
      }
    }
    if (m == Mode::dropHalfway) {
      // A reset instead of an orderly close: the client sees the connection break.
      linger l{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
  }

  std::string content_;
  std::map<std::string, std::string> files_;
  int fd_ = -1;
  int port_ = 0;
  int stopPipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::deque<Seen> seen_;
};

}  // namespace hb::app::testing
