/*
 * Picks or orders servers by expected speed. expectedRTF discounts a measured rtf by the queue,
 * order() sorts the eligible servers by it, and rank() compares the best eligible one against this
 * machine's estimate.
 */
#include "app/core/servers/server_ranker.h"

#include <algorithm>

namespace hb::app {

const char* ServerRecommendation::caseName() const {
  if (isLocal()) return "recommendLocal";
  if (isRemote()) return "recommendRemote";
  return "showList";
}

std::optional<double> ServerRanker::expectedRTF(const MDNSBrowser::Entry& server) {
  if (!server.rtf) return std::nullopt;
  const double waiting = server.queue ? static_cast<double>(*server.queue) : 0.0;
  // For example, rtf 2.0 with queue 3 gives 2.0 / 4 = 0.5, and a missing queue counts as 0.
  return *server.rtf / (1.0 + waiting);
}

std::vector<MDNSBrowser::Entry> ServerRanker::order(const std::vector<MDNSBrowser::Entry>& remotes,
                                                    const Eligible& eligible) {
  std::vector<MDNSBrowser::Entry> kept;
  for (const auto& e : remotes) {
    if (!eligible || eligible(e)) kept.push_back(e);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const MDNSBrowser::Entry& a, const MDNSBrowser::Entry& b) {
    const auto ra = expectedRTF(a), rb = expectedRTF(b);
    if (ra && rb) return *ra > *rb;
    // Without both values, an entry with a speed goes before one without; two entries without a
    // speed compare equal, and stable_sort keeps their order.
    return ra.has_value() && !rb.has_value();
  });
  return kept;
}

ServerRecommendation ServerRanker::rank(const std::vector<MDNSBrowser::Entry>& remotes, const LocalCandidate& local,
                                        const Eligible& eligible) {
  using R = ServerRecommendation;
  // With no remotes at all, this machine is recommended even when it has no estimate.
  if (remotes.empty()) return R{R::RecommendLocal{local.cpu, local.estimatedRTF}};
  const MDNSBrowser::Entry* best = nullptr;
  std::optional<double> bestRTF;
  for (const auto& e : remotes) {
    if (eligible && !eligible(e)) continue;
    // Strictly larger only: among equal speeds the earliest stays.
    const auto r = expectedRTF(e);
    if (r && (best == nullptr || *r > *bestRTF)) {
      best = &e;
      bestRTF = r;
    }
  }
  // ShowList carries every remote, whether eligible or not.
  if (!local.estimatedRTF || best == nullptr) return R{R::ShowList{local, remotes}};
  // For example, a remote at 0.5 against a local estimate of 0.5 stays local.
  if (*bestRTF > *local.estimatedRTF) return R{R::RecommendRemote{*best}};
  return R{R::RecommendLocal{local.cpu, local.estimatedRTF}};
}

}  // namespace hb::app
