// The local network check inside network namespaces of the test's own: one
// with loopback only, and a pair joined by a veth whose far end listens on
// the mDNS group for the query. Each check runs on a thread moved into its
// namespace (setns), so nothing is ever sent on the host's network.
#include "app/linux/local_network_check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "net/dns_message.h"

namespace hb::app {
namespace {

using ::testing::HasSubstr;

int sh(const std::string& cmd) {
  const int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Namespaces named hbperm-<pid>-<suffix>, deleted when the object goes.
class Namespaces {
 public:
  std::string add(const std::string& suffix) {
    std::string name = "hbperm-" + std::to_string(getpid()) + "-" + suffix;
    if (sh("ip netns add " + name + " && ip -n " + name + " link set lo up") != 0) return {};
    names_.push_back(name);
    return name;
  }
  ~Namespaces() {
    for (const auto& n : names_) sh("ip netns delete " + n + " 2>/dev/null");
  }

 private:
  std::vector<std::string> names_;
};

// Runs `fn` on a thread of its own inside namespace `ns`.
template <class T>
T inNamespace(const std::string& ns, std::function<T()> fn) {
  std::packaged_task<T()> task([&] {
    UniqueFd fd(open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || setns(fd.get(), CLONE_NEWNET) != 0) std::abort();  // never fall back to the host's network
    return fn();
  });
  auto result = task.get_future();
  std::thread(std::move(task)).join();
  return result.get();
}

class LocalNetworkCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (sh("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "iproute2 is not installed";
  }
  Namespaces ns_;
};

// No network at all is offline: not granted, and no refusal either.
TEST_F(LocalNetworkCheck, LoopbackOnlyIsOfflineWithTheReason) {
  const std::string a = ns_.add("lo");
  ASSERT_FALSE(a.empty());
  const CheckResult r = inNamespace<CheckResult>(a, [] { return checkLocalNetwork(); });
  EXPECT_FALSE(r.granted);
  EXPECT_TRUE(r.offline);
  EXPECT_EQ(r.reason, "no network interface is up with multicast and an IPv4 address");
}

TEST_F(LocalNetworkCheck, QueryGoesOutOnAMulticastInterface) {
  const std::string a = ns_.add("a"), b = ns_.add("b");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  ASSERT_EQ(sh("ip -n " + a + " link add hbpa type veth peer name hbpb netns " + b + " && ip -n " + a +
               " addr add 10.79.0.1/24 dev hbpa && ip -n " + a + " link set hbpa up" + " && ip -n " + b +
               " addr add 10.79.0.2/24 dev hbpb && ip -n " + b + " link set hbpb up"),
            0);

  // The far end joins the group and waits for one datagram.
  std::promise<void> listening;
  auto received = std::async(std::launch::async, [&] {
    return inNamespace<std::string>(b, [&]() -> std::string {
      UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      int on = 1;
      setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_port = htons(5353);
      if (bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return "bind failed";
      ip_mreqn mr{};
      inet_pton(AF_INET, "224.0.0.251", &mr.imr_multiaddr);
      mr.imr_ifindex = 0;
      inet_pton(AF_INET, "10.79.0.2", &mr.imr_address);
      if (setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) != 0) return "join failed";
      listening.set_value();
      pollfd p{fd.get(), POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) return "nothing arrived";
      std::uint8_t buf[1500];
      const ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
      auto m = net::parseDnsMessage(std::span<const std::uint8_t>(buf, n > 0 ? static_cast<size_t>(n) : 0));
      if (!m.ok() || m.value().questions.size() != 1) return "not one DNS question";
      const auto& q = m.value().questions[0];
      return q.name.toString() + (q.type == net::dns::kTypePtr ? " PTR" : " other");
    });
  });
  ASSERT_EQ(listening.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

  const CheckResult r = inNamespace<CheckResult>(a, [] { return checkLocalNetwork(); });
  EXPECT_TRUE(r.granted) << r.reason;
  EXPECT_FALSE(r.offline);
  EXPECT_THAT(r.reason, HasSubstr("on hbpa"));
  EXPECT_EQ(received.get(), "_whisper._tcp.local. PTR");

  // A link without multicast, or one that is down, offers nothing to send on.
  ASSERT_EQ(sh("ip -n " + a + " link set hbpa multicast off"), 0);
  EXPECT_FALSE(inNamespace<CheckResult>(a, [] { return checkLocalNetwork(); }).granted);
  ASSERT_EQ(sh("ip -n " + a + " link set hbpa multicast on"), 0);
  EXPECT_TRUE(inNamespace<CheckResult>(a, [] { return checkLocalNetwork(); }).granted);
  ASSERT_EQ(sh("ip -n " + a + " link set hbpa down"), 0);
  const CheckResult down = inNamespace<CheckResult>(a, [] { return checkLocalNetwork(); });
  EXPECT_FALSE(down.granted);
  EXPECT_TRUE(down.offline);
  EXPECT_THAT(down.reason, HasSubstr("no network interface is up"));
}

TEST_F(LocalNetworkCheck, DummyInterfaceWithMulticastIsEnough) {
  const std::string a = ns_.add("dummy");
  ASSERT_FALSE(a.empty());
  if (sh("ip -n " + a + " link add hbpd type dummy 2>/dev/null") != 0) {
    GTEST_SKIP() << "this kernel offers no dummy interfaces (module not loaded)";
  }
  ASSERT_EQ(sh("ip -n " + a + " link set hbpd multicast on up && ip -n " + a + " addr add 10.79.1.1/24 dev hbpd"), 0);
  const CheckResult r = inNamespace<CheckResult>(a, [] { return checkLocalNetwork(); });
  EXPECT_TRUE(r.granted) << r.reason;
  EXPECT_THAT(r.reason, HasSubstr("on hbpd"));
  ASSERT_EQ(sh("ip -n " + a + " link set hbpd multicast off"), 0);
  EXPECT_FALSE(inNamespace<CheckResult>(a, [] { return checkLocalNetwork(); }).granted);
}

}  // namespace
}  // namespace hb::app
