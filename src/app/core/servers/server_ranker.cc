#include "app/core/servers/server_ranker.h"

namespace hb::app {

const char* ServerRecommendation::caseName() const {
  if (isLocal()) return "recommendLocal";
  if (isRemote()) return "recommendRemote";
  return "showList";
}

ServerRecommendation ServerRanker::rank(const std::vector<MDNSBrowser::Entry>& remotes, const LocalCandidate& local) {
  using R = ServerRecommendation;
  if (remotes.empty()) return R{R::RecommendLocal{local.cpu, local.estimatedRTF}};
  const MDNSBrowser::Entry* best = nullptr;
  for (const auto& e : remotes) {
    // Strictly larger only: among equal speeds the earliest stays.
    if (e.rtf && (best == nullptr || *e.rtf > *best->rtf)) best = &e;
  }
  if (!local.estimatedRTF || best == nullptr) return R{R::ShowList{local, remotes}};
  if (*best->rtf > *local.estimatedRTF) return R{R::RecommendRemote{*best}};
  return R{R::RecommendLocal{local.cpu, local.estimatedRTF}};
}

}  // namespace hb::app
