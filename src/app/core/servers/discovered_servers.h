// DiscoveredServers: the observable list of transcription servers on the
// network, without this machine's own (remotes).
//
// It owns one MDNSBrowser and starts and stops it by count, so that several
// views can share one search: each view calls start() when shown and stop()
// when it goes away. Every change of the browser's list is published one main
// loop turn later, after filterOutSelf, so observers never see remotes change
// inside a browser event. Stopping keeps the last list; a start from zero
// empties it.
//
// LocalHostName is the one read of this machine's local host name, kept for
// the life of the process (also when the read gave none).
//
// Threading: main loop only, except LocalHostName::get(), which any thread may
// call (the first caller reads, the others wait for it).
// Ownership: create() hands out the one shared owner; a publishing step that
// runs after the object is gone does nothing. The ports must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/servers/mdns_browser.h"
#include "app/ports/host_facts.h"
#include "app/ports/service_browser.h"
#include "base/main_loop.h"

namespace hb::app {

class LocalHostName {
 public:
  explicit LocalHostName(HostFacts& host) : host_(host) {}
  // The local host name, read on first use only.
  std::optional<std::string> get();

 private:
  HostFacts& host_;
  std::once_flag once_;
  std::optional<std::string> name_;
};

class DiscoveredServers {
 public:
  using Entry = MDNSBrowser::Entry;
  using ObserverId = std::uint64_t;
  using RemotesObserver = std::function<void(const std::vector<Entry>& next)>;

  static std::shared_ptr<DiscoveredServers> create(MainLoop& loop, ServiceBrowser& browser, LocalHostName& hostName);
  DiscoveredServers(const DiscoveredServers&) = delete;
  DiscoveredServers& operator=(const DiscoveredServers&) = delete;

  // One more user of the search; the first starts the browser and returns its
  // refusal, if any.
  Status start();
  // One user fewer (never below zero); at zero the browser stops, also for a
  // stop() without a matching start().
  void stop();
  int startCount() const { return startCount_; }

  const std::vector<Entry>& remotes() const { return remotes_; }
  // Observers are told before each change of remotes, with the new list.
  ObserverId observeRemotes(RemotesObserver observer);
  void removeRemotesObserver(ObserverId id);

  // `entries` without this machine's own server.
  std::vector<Entry> filterOutSelf(const std::vector<Entry>& entries);
  // The pure rule: drops every entry whose name equals `ownName` or whose host
  // equals `ownName` + ".local", ignoring letter case; keeps everything when
  // there is no own name.
  static std::vector<Entry> filterOutSelf(const std::vector<Entry>& entries, const std::optional<std::string>& ownName);

  MDNSBrowser& browser() { return browser_; }

 private:
  DiscoveredServers(MainLoop& loop, ServiceBrowser& browser, LocalHostName& hostName);
  void publish(std::vector<Entry> next);

  MainLoop& loop_;
  LocalHostName& hostName_;
  std::vector<Entry> remotes_;
  MDNSBrowser browser_;
  int startCount_ = 0;
  std::map<ObserverId, RemotesObserver> observers_;
  ObserverId nextObserver_ = 1;
};

}  // namespace hb::app
