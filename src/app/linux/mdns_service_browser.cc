#include "app/linux/mdns_service_browser.h"

#include "base/strings.h"

namespace hb::app {

// Runs on the querier's thread: it only posts.
class MdnsServiceBrowser::Relay final : public net::MdnsBrowserListener {
 public:
  Relay(MainLoop& loop, std::weak_ptr<Target> target) : loop_(loop), target_(std::move(target)) {}

  void serviceFound(const std::string& instance) override {
    deliver([instance](ServiceBrowserEvents& e) { e.serviceFound(instance); });
  }
  void serviceRemoved(const std::string& instance) override {
    deliver([instance](ServiceBrowserEvents& e) { e.serviceRemoved(instance); });
  }
  void serviceResolved(const net::MdnsResolvedService& s) override {
    BrowsedService b{s.instance, s.host, static_cast<std::int64_t>(s.port), s.txt};
    deliver([b = std::move(b)](ServiceBrowserEvents& e) { e.serviceResolved(b); });
  }
  void resolutionFailed(const std::string& instance) override {
    deliver([instance](ServiceBrowserEvents& e) { e.resolutionFailed(instance); });
  }

  std::atomic<std::uint64_t> search{0};

 private:
  template <class F>
  void deliver(F f) {
    const std::uint64_t mine = search.load();
    loop_.post([target = target_, mine, f = std::move(f)] {
      auto t = target.lock();
      if (t && t->events != nullptr && t->search == mine) f(*t->events);
    });
  }

  MainLoop& loop_;
  std::weak_ptr<Target> target_;
};

MdnsServiceBrowser::MdnsServiceBrowser(MainLoop& loop, Logger& log, std::vector<std::string> interfaces,
                                       net::MdnsTransportFactory transports)
    : loop_(loop), target_(std::make_shared<Target>()) {
  relay_ = std::make_unique<Relay>(loop, target_);
  browser_ = std::make_unique<net::MdnsBrowser>(log, *relay_, nullptr, std::move(interfaces), std::move(transports));
}

MdnsServiceBrowser::~MdnsServiceBrowser() {
  browser_.reset();  // joins the querier's thread before the relay goes
}

Status MdnsServiceBrowser::start(std::string_view type, std::string_view domain, ServiceBrowserEvents& events) {
  // The earlier search's thread ends here, so every event it posted carries
  // the old search number and is dropped on arrival.
  browser_->stop();
  ++target_->search;
  relay_->search.store(target_->search);
  target_->events = &events;
  // Our querier names the type without the root's final dot.
  std::string_view bare = type;
  if (endsWith(bare, ".")) bare.remove_suffix(1);
  Status st = browser_->start(bare, domain);
  if (!st.ok()) target_->events = nullptr;
  return st;
}

void MdnsServiceBrowser::stop() {
  browser_->stop();
  ++target_->search;
  relay_->search.store(target_->search);
  target_->events = nullptr;
}

void MdnsServiceBrowser::resolve(const std::string& instance, std::chrono::milliseconds timeout) {
  browser_->resolve(instance, timeout);
}

}  // namespace hb::app
