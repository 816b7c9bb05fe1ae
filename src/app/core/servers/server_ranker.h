// ServerRanker: which server to recommend, from the servers on the network
// and this machine's own estimated speed.
//
// A server is recommended only when its measured speed beats this machine's
// estimate (a tie goes to this machine); without an estimate or without any
// measured server there is no clear winner and the user gets the list.
// Pure; any thread.
#pragma once

#include <variant>
#include <vector>

#include "app/core/servers/hardware_profile.h"
#include "app/core/servers/mdns_browser.h"

namespace hb::app {

struct ServerRecommendation {
  struct RecommendLocal {
    std::optional<std::string> cpu;
    std::optional<double> estimatedRTF;
    bool operator==(const RecommendLocal&) const = default;
  };
  struct RecommendRemote {
    MDNSBrowser::Entry server;
    bool operator==(const RecommendRemote&) const = default;
  };
  struct ShowList {
    LocalCandidate local;
    std::vector<MDNSBrowser::Entry> remotes;
    bool operator==(const ShowList&) const = default;
  };

  std::variant<RecommendLocal, RecommendRemote, ShowList> value;

  bool isLocal() const { return std::holds_alternative<RecommendLocal>(value); }
  bool isRemote() const { return std::holds_alternative<RecommendRemote>(value); }
  bool isList() const { return std::holds_alternative<ShowList>(value); }
  // "recommendLocal", "recommendRemote" or "showList".
  const char* caseName() const;
  bool operator==(const ServerRecommendation&) const = default;
};

struct ServerRanker {
  ServerRanker() = delete;

  // `remotes` in the order of DiscoveredServers::remotes(); `local` is this
  // machine (HardwareProfile::localCandidate()).
  static ServerRecommendation rank(const std::vector<MDNSBrowser::Entry>& remotes, const LocalCandidate& local);
  static ServerRecommendation rank(const std::vector<MDNSBrowser::Entry>& remotes, HardwareProfile& hardware) {
    return rank(remotes, hardware.localCandidate());
  }
};

}  // namespace hb::app
