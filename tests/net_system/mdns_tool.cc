// A command-line driver for the multicast DNS responder and browser, used by
// the peer tests and the benchmark inside network namespaces that they
// create. Never run it in the host's network namespace.
//
//   mdns_tool register --instance NAME --port N --host HOST [--addr IP]... [--txt S]... [--iface IF]...
//     prints "registered"; then reads commands from standard input:
//       "settxt<TAB>S1<TAB>S2..."  replaces the TXT strings ("updated")
//       "shutdown" or end of input  sends goodbyes ("shutdown-done") and exits
//   mdns_tool browse TYPE [--timeout SECONDS]
//     prints "found", "resolved", "removed" and "failed" lines (tab-separated)
//     and resolves every service it finds; exits at end of input.
// Every output line starts with the monotonic time in seconds and a tab.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "net/mdns_browser.h"
#include "net/mdns_responder.h"

namespace {

std::mutex outMu;

void emit(const std::string& line) {
  std::lock_guard lock(outMu);
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::printf("%.6f\t%s\n", t, line.c_str());
  std::fflush(stdout);
}

int runRegister(int argc, char** argv) {
  hb::net::ServiceRegistration reg;
  reg.serviceType = "_whisper._tcp";
  reg.domain = "local.";
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--instance") reg.instance = v;
    else if (k == "--port") reg.port = static_cast<std::uint16_t>(std::stoi(v));
    else if (k == "--host") reg.host = v;
    else if (k == "--addr") reg.addresses.push_back(v);
    else if (k == "--txt") reg.txt.push_back(v);
    else if (k == "--iface") reg.interfaces.push_back(v);
    else if (k == "--type") reg.serviceType = v;
    else {
      std::fprintf(stderr, "unknown flag %s\n", k.c_str());
      return 2;
    }
  }
  hb::StderrLogger log;
  hb::net::MdnsResponder responder(log);
  auto handle = responder.registerService(reg);
  if (!handle.ok()) {
    std::fprintf(stderr, "error: mDNS register: %s\n", handle.error().message().c_str());
    return 1;
  }
  emit("registered");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "shutdown") break;
    if (hb::startsWith(line, "settxt")) {
      auto parts = hb::split(line, '\t');
      parts.erase(parts.begin());
      (*handle)->setText(parts);
      emit("updated");
    }
  }
  (*handle)->shutdown();
  emit("shutdown-done");
  return 0;
}

// Prints every event; resolves each service it finds.
class PrintingListener final : public hb::net::MdnsBrowserListener {
 public:
  explicit PrintingListener(hb::Duration timeout) : timeout_(timeout) {}
  void setBrowser(hb::net::MdnsBrowser* b) { browser_ = b; }

  void serviceFound(const std::string& instance) override {
    emit("found\t" + instance);
    browser_->resolve(instance, timeout_);
  }
  void serviceRemoved(const std::string& instance) override { emit("removed\t" + instance); }
  void serviceResolved(const hb::net::MdnsResolvedService& s) override {
    std::vector<std::string> addrs;
    for (const auto& a : s.addresses) addrs.push_back(a.toString());
    std::string line =
        "resolved\t" + s.instance + "\t" + s.host + "\t" + std::to_string(s.port) + "\t" + hb::join(addrs, ",");
    auto txt = hb::net::decodeTxt(s.txt);
    if (txt.ok()) {
      for (const auto& t : txt.value()) line += "\t" + t;
    }
    emit(line);
  }
  void resolutionFailed(const std::string& instance) override { emit("failed\t" + instance); }

 private:
  hb::Duration timeout_;
  hb::net::MdnsBrowser* browser_ = nullptr;
};

int runBrowse(int argc, char** argv) {
  std::string type = argc > 2 ? argv[2] : "_whisper._tcp";
  double timeout = 5.0;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--timeout") == 0) timeout = std::stod(argv[i + 1]);
  }
  hb::StderrLogger log;
  PrintingListener listener(std::chrono::duration_cast<hb::Duration>(std::chrono::duration<double>(timeout)));
  hb::net::MdnsBrowser browser(log, listener);
  listener.setBrowser(&browser);
  auto st = browser.start(type, "local.");
  if (!st.ok()) {
    std::fprintf(stderr, "error: %s\n", st.error().message().c_str());
    return 1;
  }
  emit("browsing");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
  }
  browser.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "register") == 0) return runRegister(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "browse") == 0) return runBrowse(argc, argv);
  std::fprintf(stderr, "usage: mdns_tool register|browse ...\n");
  return 2;
}
