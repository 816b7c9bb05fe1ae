// PermissionChecks and GrantActions for tests. The checks answer what the
// test set and count how often each was asked (slow ones may be asked from a
// worker thread, hence the atomics); the actions record every program looked
// up or opened and every explanation shown.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ports/grant_actions.h"
#include "app/ports/permission_checks.h"

namespace hb::app::testing {

class FakePermissionChecks final : public PermissionChecks {
 public:
  CheckResult inputMonitoring() override { return answer(im, imCalls); }
  CheckResult accessibility() override { return answer(ax, axCalls); }
  CheckResult microphone() override { return answer(mic, micCalls); }
  // The source is there whenever the microphone works, unless told otherwise.
  CheckResult microphoneSource() override { return answer(micSource.value_or(mic), micSourceCalls); }
  CheckResult localNetwork() override { return answer(ln, lnCalls); }

  // Sets all four at once.
  void setAll(bool granted) {
    std::lock_guard lock(mu_);
    for (CheckResult* r : {&mic, &im, &ax, &ln}) *r = {granted, granted ? "works" : "missing"};
  }
  void set(CheckResult& which, bool granted, std::string reason = {}) {
    std::lock_guard lock(mu_);
    which = {granted, reason.empty() ? (granted ? "works" : "missing") : std::move(reason)};
  }
  // Not granted because nothing is there to reach (no network is up).
  void setOffline(CheckResult& which, std::string reason = "no network interface is up") {
    std::lock_guard lock(mu_);
    which = {false, std::move(reason), /*offline=*/true};
  }

  CheckResult mic{false, "missing"}, im{false, "missing"}, ax{false, "missing"}, ln{false, "missing"};
  std::optional<CheckResult> micSource;
  std::atomic<int> micCalls{0}, micSourceCalls{0}, imCalls{0}, axCalls{0}, lnCalls{0};

 private:
  CheckResult answer(const CheckResult& r, std::atomic<int>& calls) {
    ++calls;
    std::lock_guard lock(mu_);
    return r;
  }
  std::mutex mu_;
};

class RecordingGrantActions final : public GrantActions {
 public:
  struct Explanation {
    std::string title;
    std::string text;
  };

  std::optional<std::string> findProgram(const std::string& name) override {
    lookedUp.push_back(name);
    auto it = installed.find(name);
    if (it == installed.end()) return std::nullopt;
    return it->second;
  }
  Status openProgram(const std::vector<std::string>& argv) override {
    opened.push_back(argv);
    if (refuseOpen) return Error(*refuseOpen);
    return Ok();
  }
  void explain(const std::string& title, const std::string& text) override { explained.push_back({title, text}); }

  std::map<std::string, std::string> installed;  // program name -> full path
  std::optional<std::string> refuseOpen;         // openProgram() fails with this
  std::vector<std::string> lookedUp;
  std::vector<std::vector<std::string>> opened;
  std::vector<Explanation> explained;
};

}  // namespace hb::app::testing
