#include "sys/tcp_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/strings.h"
#include "base/unique_fd.h"

namespace hb::sys {
namespace {

// Splits "host:port" / "[host]:port".
bool splitHostPort(const std::string& address, std::string& host, std::string& port) {
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find("]:");
    if (close == std::string::npos) return false;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    return true;
  }
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  return host.find(':') == std::string::npos;
}

// One non-blocking connect, waiting at most `ms` for it to complete.
int connectWithin(const addrinfo* ai, int ms) {
  UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (fd.get() < 0) return errno;
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  pollfd p{fd.get(), POLLOUT, 0};
  int n;
  while ((n = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
  }
  if (n == 0) return ETIMEDOUT;
  if (n < 0) return errno;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

}  // namespace

Result<int> PosixTcpNet::freeLoopbackPort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Error(strformat("listen tcp 127.0.0.1:0: socket: %s", std::strerror(errno)));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd.get(), 1) != 0) {
    return Error(strformat("listen tcp 127.0.0.1:0: %s", std::strerror(errno)));
  }
  socklen_t len = sizeof sa;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return Error(strformat("listen tcp 127.0.0.1:0: getsockname: %s", std::strerror(errno)));
  }
  return static_cast<int>(ntohs(sa.sin_port));
}

Status PosixTcpNet::dial(const std::string& address, Duration timeout) {
  std::string host, port;
  if (!splitHostPort(address, host, port)) return Error("dial tcp " + address + ": bad address");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) return Error(strformat("dial tcp %s: %s", address.c_str(), ::gai_strerror(rc)));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int err = ETIMEDOUT;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      err = ETIMEDOUT;
      break;
    }
    err = connectWithin(ai, static_cast<int>(left.count()));
    if (err == 0) break;
  }
  ::freeaddrinfo(list);
  if (err != 0) return Error(strformat("dial tcp %s: %s", address.c_str(), std::strerror(err)));
  return Ok();
}

}  // namespace hb::sys
