// FakeMicrophones: a sound server's source list that the test sets. list()
// answers with it (or with the failure set); set() changes it and, while a
// watcher is installed, hands the new list to it at once, on the test's
// thread (which plays the main loop). Records how often each was asked.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "app/ports/microphones.h"

namespace hb::app::testing {

class FakeMicrophones final : public Microphones {
 public:
  Result<std::vector<Microphone>> list() override {
    ++lists_;
    if (failure_) return *failure_;
    return all_;
  }
  void watch(Handler handler) override {
    ++watches_;
    handler_ = std::move(handler);
    if (handler_ && delivers_) handler_(all_);
  }

  void set(std::vector<Microphone> all) {
    all_ = std::move(all);
    if (handler_ && delivers_) handler_(all_);
  }
  void fail(Error e) { failure_ = std::move(e); }
  // Holds back deliveries (as before the server's first answer).
  void holdBack(bool hold) { delivers_ = !hold; }

  bool watched() const { return static_cast<bool>(handler_); }
  int lists() const { return lists_; }
  int watches() const { return watches_; }

 private:
  std::vector<Microphone> all_;
  std::optional<Error> failure_;
  Handler handler_;
  bool delivers_ = true;
  int lists_ = 0;
  int watches_ = 0;
};

}  // namespace hb::app::testing
