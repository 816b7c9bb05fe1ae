// ServerRanker: which server to recommend, from the servers on the network
// and this machine's own estimated speed.
//
// A server is recommended only when its expected speed beats this machine's
// estimate (a tie goes to this machine); without an estimate or without any
// measured server there is no clear winner and the user gets the list.
//
// A busy server is slower than its measured speed: a request waits for the
// `queue` requests it already holds, each taking about as long as this one,
// so the expected time is (1 + queue) times the measured time and the
// expected speed is rtf / (1 + queue).
//
// Servers the caller marks as not eligible (a key that changed, say) are
// still listed but never recommended.
// Pure; any thread.
#pragma once

#include <functional>
#include <optional>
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

  using Eligible = std::function<bool(const MDNSBrowser::Entry&)>;

  // rtf / (1 + queue); absent without a measured speed.
  static std::optional<double> expectedRTF(const MDNSBrowser::Entry& server);
  // The eligible servers, fastest expected speed first (the earlier of equal
  // ones first), servers without a measured speed last in their given order.
  static std::vector<MDNSBrowser::Entry> order(const std::vector<MDNSBrowser::Entry>& remotes,
                                               const Eligible& eligible = {});

  // `remotes` in the order of DiscoveredServers::remotes(); `local` is this
  // machine (HardwareProfile::localCandidate()).
  static ServerRecommendation rank(const std::vector<MDNSBrowser::Entry>& remotes, const LocalCandidate& local,
                                   const Eligible& eligible = {});
  static ServerRecommendation rank(const std::vector<MDNSBrowser::Entry>& remotes, HardwareProfile& hardware,
                                   const Eligible& eligible = {}) {
    return rank(remotes, hardware.localCandidate(), eligible);
  }
};

}  // namespace hb::app
