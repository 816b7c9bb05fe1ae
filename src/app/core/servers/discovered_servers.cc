/*
 * Counts the users of one mDNS search and relays each change of the browser's list to observers.
 * Each change is posted to the main loop for the next turn, then has this machine's own server
 * removed, and only then becomes remotes. create() gives the browser's onChange a weak pointer, so
 * a posted step that runs after the object is destroyed does nothing. The name used to recognise
 * this machine comes from LocalHostName, which reads it once.
 */
#include "app/core/servers/discovered_servers.h"

#include "base/strings.h"

namespace hb::app {

std::optional<std::string> LocalHostName::get() {
  // Concurrent first callers wait for this one read. An absent result is kept as well, so the host
  // is never asked again.
  std::call_once(once_, [this] { name_ = host_.localHostName(); });
  return name_;
}

std::shared_ptr<DiscoveredServers> DiscoveredServers::create(MainLoop& loop, ServiceBrowser& browser,
                                                             LocalHostName& hostName) {
  std::shared_ptr<DiscoveredServers> self(new DiscoveredServers(loop, browser, hostName));
  std::weak_ptr<DiscoveredServers> weak = self;
  // The posted lambda captures the list by copy, because the browser's vector can change before
  // the posted step runs.
  self->browser_.onChange = [weak, &loop](const std::vector<Entry>& list) {
    loop.post([weak, list] {
      if (auto s = weak.lock()) s->publish(s->filterOutSelf(list));
    });
  };
  return self;
}

DiscoveredServers::DiscoveredServers(MainLoop& loop, ServiceBrowser& browser, LocalHostName& hostName)
    : loop_(loop), hostName_(hostName), browser_(browser) {}

Status DiscoveredServers::start() {
  ++startCount_;
  // Only the step from 0 to 1 starts the browser. A refused start still counts as a user, so it
  // still needs a matching stop().
  if (startCount_ == 1) return browser_.start();
  return Ok();
}

void DiscoveredServers::stop() {
  const int next = startCount_ - 1;
  // For example, with a count of 0, next is -1: the count stays 0 and the browser is stopped
  // anyway.
  startCount_ = next < 0 ? 0 : next;
  if (next < 1) browser_.stop();
}

DiscoveredServers::ObserverId DiscoveredServers::observeRemotes(RemotesObserver observer) {
  // Ids start at 1 and are never reused, so removing a stale id touches no other observer.
  ObserverId id = nextObserver_++;
  observers_[id] = std::move(observer);
  return id;
}

void DiscoveredServers::removeRemotesObserver(ObserverId id) { observers_.erase(id); }

void DiscoveredServers::publish(std::vector<Entry> next) {
  // Observers may unsubscribe themselves while being told.
  std::vector<RemotesObserver> observers;
  for (const auto& [id, o] : observers_) observers.push_back(o);
  for (const auto& o : observers) o(next);
  // The new list is stored only after the observers have run, so remotes() inside an observer
  // still returns the previous list.
  remotes_ = std::move(next);
}

std::vector<DiscoveredServers::Entry> DiscoveredServers::filterOutSelf(const std::vector<Entry>& entries) {
  return filterOutSelf(entries, hostName_.get());
}

std::vector<DiscoveredServers::Entry> DiscoveredServers::filterOutSelf(const std::vector<Entry>& entries,
                                                                       const std::optional<std::string>& ownName) {
  if (!ownName) return entries;
  const std::string own = toLower(*ownName);
  // With own name "Studio", an entry named "studio" or hosted at "STUDIO.local" is dropped. The
  // browser has already stripped the host's trailing dot.
  const std::string ownLocal = own + ".local";
  std::vector<Entry> kept;
  for (const Entry& e : entries) {
    if (toLower(e.name) == own || toLower(e.host) == ownLocal) continue;
    kept.push_back(e);
  }
  return kept;
}

}  // namespace hb::app
