/*
 * Sends one HTTP/1.1 request over a plain TCP socket and parses the reply. send() parses the URL
 * with parsePlainUrl, resolves the host and tries each address with a non-blocking connect, writes
 * the whole request, then reads until the server closes or a declared Content-Length is satisfied,
 * and hands the collected bytes to parseHttpResponse. Every blocking wait goes through waitFor, so
 * the overall deadline, the connect deadline and the stop token are checked at least once per 100
 * ms slice. Body size is capped twice: by a byte limit while reading, and by maxBody while
 * parsing.
 */
#include "net/plain_http_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include "base/strings.h"
#include "base/unique_fd.h"

namespace hb::net {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Longest single poll() wait, so a stop request is noticed within about this time even when the
// deadline is far off.
constexpr auto kSlice = std::chrono::milliseconds(100);

// Waits until `fd` is ready for `events`, the deadline passes or a stop is requested.
Status waitFor(int fd, short events, Clock::time_point deadline, const std::stop_token& stop) {
  for (;;) {
    if (stop.stop_requested()) return Error(kCanceled);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Error(kHttpTimeout);
    pollfd p{fd, events, 0};
    // Waits the smaller of the time left and one slice: with 250 ms left the waits are 100, 100
    // and 50 ms. A slice that ends with nothing ready, or poll() failing with EINTR, just starts
    // the next loop.
    int n = ::poll(
        &p, 1, static_cast<int>(std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(kSlice)).count()));
    if (n < 0 && errno != EINTR) return Error(strformat("poll: %s", std::strerror(errno)));
    if (n > 0) return Ok();
  }
}

// Accepts only a non-empty string that from_chars consumes entirely, so "12a", " 12" and "+12"
// fail, as do values too large for size_t.
bool parseSize(std::string_view s, int base, std::size_t& out) {
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Decodes a chunked body from `in`; fails on anything malformed or truncated.
Result<std::string> dechunk(std::string_view in, std::size_t maxBody) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t eol = in.find("\r\n", pos);
    if (eol == std::string_view::npos) return Error("truncated chunked body");
    std::string_view sizeText = in.substr(pos, eol - pos);
    // Chunk extensions after ';' are dropped before the size is parsed: "1a;name=v" gives 0x1a =
    // 26 bytes.
    sizeText = sizeText.substr(0, sizeText.find(';'));
    std::size_t size = 0;
    if (!parseSize(trimSpace(sizeText), 16, size)) return Error("malformed chunk size");
    pos = eol + 2;
    if (size == 0) return out;  // trailers, if any, are ignored
    // Written as a subtraction so the sum cannot overflow; out.size() never exceeds maxBody
    // because every earlier append passed this test.
    if (size > maxBody - out.size()) return Error(kResponseTooLarge);
    if (in.size() - pos < size + 2) return Error("truncated chunked body");
    out.append(in.substr(pos, size));
    pos += size;
    if (in.substr(pos, 2) != "\r\n") return Error("malformed chunk");
    pos += 2;
  }
}

// The Content-Length of a response head without chunked transfer coding.
bool declaredLength(std::string_view head, std::size_t& length) {
  bool found = false;
  for (const std::string& line : split(head, '\n')) {
    std::string l = toLower(trimSpace(line));
    // A chunked Transfer-Encoding line reports no length at all, so send() reads such replies
    // until the server closes. When Content-Length appears more than once, the last line decides.
    if (startsWith(l, "transfer-encoding:") && l.find("chunked") != std::string::npos) return false;
    if (startsWith(l, "content-length:")) found = parseSize(trimSpace(std::string_view(l).substr(15)), 10, length);
  }
  return found;
}

}  // namespace

Result<PlainUrl> parsePlainUrl(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (toLower(url.substr(0, scheme.size())) != scheme) return Error("only http URLs are supported");
  std::string_view rest = url.substr(scheme.size());
  std::size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  PlainUrl u;
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (u.target[0] != '/') u.target.insert(0, "/");
  if (std::size_t hash = u.target.find('#'); hash != std::string::npos) u.target.resize(hash);
  if (authority.find('@') != std::string_view::npos) return Error("credentials in URLs are not supported");
  u.hostHeader = std::string(authority);
  std::string_view portText;
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error("malformed IPv6 host");
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Error("malformed host");
      portText = after.substr(1);
    }
  } else {
    // Without brackets the last colon splits host and port: "example.org:8080" gives host
    // "example.org" and port "8080".
    std::size_t colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (u.host.empty()) return Error("missing host");
  std::size_t port = 80;
  // The port must be plain decimal within 1..65535; an empty port after a colon, as in "h:", keeps
  // 80.
  if (!portText.empty() && (!parseSize(portText, 10, port) || port == 0 || port > 65535)) {
    return Error("malformed port");
  }
  u.port = std::to_string(port);
  // Control characters, space and DEL in the target are refused so they cannot end or split the
  // request line.
  for (char c : u.target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return Error("malformed path");
  }
  return u;
}

Result<HttpResponse> parseHttpResponse(std::string_view raw, std::size_t maxBody) {
  std::size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return Error("malformed HTTP response");
  std::string_view head = raw.substr(0, headEnd);
  std::string_view body = raw.substr(headEnd + 4);
  std::size_t eol = head.find("\r\n");
  std::string_view statusLine = head.substr(0, eol);
  // "HTTP/1.1 200 OK"
  auto parts = fields(statusLine);
  std::size_t code = 0;
  if (parts.size() < 2 || !startsWith(parts[0], "HTTP/1.") || parts[1].size() != 3 || !parseSize(parts[1], 10, code)) {
    return Error("malformed HTTP status line");
  }
  HttpResponse resp;
  resp.status = static_cast<int>(code);
  bool chunked = false;
  bool haveLength = false;
  std::size_t length = 0;
  std::size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    if (next == std::string_view::npos) next = head.size();
    std::string_view line = head.substr(pos, next - pos);
    pos = next + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Error("malformed HTTP header");
    std::string name = toLower(trimSpace(line.substr(0, colon)));
    std::string value(trimSpace(line.substr(colon + 1)));
    if (name == "transfer-encoding" && toLower(value).find("chunked") != std::string::npos) chunked = true;
    if (name == "content-length") {
      std::size_t n = 0;
      // Repeated Content-Length headers pass only when they agree: 10 and 10 pass, 10 and 12 fail.
      if (!parseSize(value, 10, n) || (haveLength && n != length)) return Error("malformed Content-Length");
      haveLength = true;
      length = n;
    }
    resp.headers.emplace_back(std::move(name), std::move(value));
  }
  // Chunked coding takes precedence over Content-Length; with neither, the body is everything
  // received up to the close.
  if (chunked) {
    auto decoded = dechunk(body, maxBody);
    if (!decoded.ok()) return decoded.error();
    resp.body = std::move(*decoded);
  } else if (haveLength) {
    if (length > maxBody) return Error(kResponseTooLarge);
    if (body.size() < length) return Error("truncated HTTP body");
    resp.body = std::string(body.substr(0, length));
  } else {
    if (body.size() > maxBody) return Error(kResponseTooLarge);
    resp.body = std::string(body);
  }
  return resp;
}

Result<HttpResponse> PlainHttpClient::send(const HttpRequest& req, std::stop_token stop) {
  std::string where = req.method + " " + req.url;
  auto wrap = [&](Error e) { return Error::wrap(where, std::move(e)); };
  auto url = parsePlainUrl(req.url);
  if (!url.ok()) return wrap(url.error());
  if (stop.stop_requested()) return wrap(Error(kCanceled));
  const auto start = Clock::now();
  const auto deadline = start + req.timeout;
  // The connect phase gets the shorter of its own limit and the overall one; both count from the
  // same start, so time spent connecting comes out of the total budget.
  const auto connectDeadline = std::min(deadline, start + req.connectTimeout);

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(url->host.c_str(), url->port.c_str(), &hints, &res); rc != 0) {
    return wrap(Error(strformat("lookup %s: %s", url->host.c_str(), ::gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addrs(res, ::freeaddrinfo);

  int fd = -1;
  std::string lastError = "no address";
  // Addresses are tried in resolver order; lastError keeps only the most recent failure for the
  // final message.
  for (addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    if (::connect(s, ai->ai_addr, ai->ai_addrlen) == 0) {
      fd = s;
      break;
    }
    if (errno != EINPROGRESS) {
      lastError = std::strerror(errno);
      ::close(s);
      continue;
    }
    // A time-out or stop while connecting ends the whole send instead of moving on to the next
    // address.
    Status w = waitFor(s, POLLOUT, connectDeadline, stop);
    if (!w.ok()) {
      ::close(s);
      return wrap(w.error());
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      lastError = std::strerror(err);
      ::close(s);
      continue;
    }
    fd = s;
  }
  if (fd < 0) return wrap(Error(strformat("connect: %s", lastError.c_str())));
  UniqueFd sock(fd);

  std::string out =
      req.method + " " + url->target + " HTTP/1.1\r\nHost: " + url->hostHeader + "\r\nConnection: close\r\n";
  // GET and HEAD without a body send no Content-Length; any other method always sends one, so a
  // bodiless POST sends "Content-Length: 0".
  bool hasBody = !req.body.empty() || (req.method != "GET" && req.method != "HEAD");
  if (hasBody) out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  for (const auto& [k, v] : req.headers) {
    // Names with CR, LF or a colon and values with CR or LF are refused, so a header cannot add
    // lines to the request.
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
      return wrap(Error("invalid header"));
    }
    out.append(k).append(": ").append(v).append("\r\n");
  }
  out += "\r\n";
  out += req.body;

  std::size_t sent = 0;
  while (sent < out.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Status w = waitFor(fd, POLLOUT, deadline, stop);
      if (!w.ok()) return wrap(w.error());
      continue;
    }
    return wrap(Error(strformat("write: %s", std::strerror(errno))));
  }

  // Read to the end (the request asked the server to close); never hold more
  // than the header allowance plus the body cap plus chunk framing.
  std::string raw;
  // Example: with a 1 MiB body cap the limit is 64 KiB + 1 MiB + 128 KiB + 4 KiB. The extra eighth
  // and 4096 bytes leave room for chunk framing, which parseHttpResponse strips later.
  const std::size_t limit = kMaxHeaderBytes + req.maxResponseBytes + req.maxResponseBytes / 8 + 4096;
  std::size_t headEnd = std::string::npos;
  std::optional<std::size_t> expected;  // total bytes of a length-delimited reply
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      raw.append(buf, static_cast<std::size_t>(n));
      if (raw.size() > limit) return wrap(Error(kResponseTooLarge));
      if (headEnd == std::string::npos) {
        headEnd = raw.find("\r\n\r\n");
        if (headEnd == std::string::npos) {
          if (raw.size() > kMaxHeaderBytes) return wrap(Error("HTTP header too large"));
          continue;
        }
        std::size_t length = 0;
        if (auto cl = declaredLength(std::string_view(raw).substr(0, headEnd), length); cl) {
          if (length > req.maxResponseBytes) return wrap(Error(kResponseTooLarge));
          // Example: a head ending at offset 100 with Content-Length 50 is complete at 100 + 4 +
          // 50 = 154 bytes.
          expected = headEnd + 4 + length;
        }
      }
      // A length-delimited reply is complete once its body is in, even if the
      // server keeps the connection open.
      if (expected && raw.size() >= *expected) break;
      continue;
    }
    // An orderly close by the server ends the reply; parseHttpResponse then decides whether what
    // arrived is complete.
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      Status w = waitFor(fd, POLLIN, deadline, stop);
      if (!w.ok()) return wrap(w.error());
      continue;
    }
    return wrap(Error(strformat("read: %s", std::strerror(errno))));
  }
  auto parsed = parseHttpResponse(raw, req.maxResponseBytes);
  if (!parsed.ok()) return wrap(parsed.error());
  return parsed;
}

}  // namespace hb::net
