/*
 * Follows the sound server's source list through the Microphones port and decides, at the start of
 * each recording, whether the stored choice can be used. received() replaces the list, records
 * each source's description in seen_, and clears a fallback once its source reappears.
 * sourceForRecording() sets that fallback on the first absence and returns "" for the default.
 * Each change to the list or to the notice goes through notify(), so observers can re-read
 * microphones() and notice().
 */
#include "app/core/dictation/microphone_choice.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"

namespace hb::app {

MicrophoneChoice::MicrophoneChoice(Microphones& port, SystemLog& log) : port_(port), log_(log) {
  // The callback captures this, so the destructor must clear it with watch(nullptr) before the
  // object is gone.
  port_.watch([this](std::vector<Microphone> all) { received(std::move(all)); });
}

MicrophoneChoice::~MicrophoneChoice() { port_.watch(nullptr); }

std::vector<Microphone> MicrophoneChoice::microphones() const {
  std::vector<Microphone> out;
  std::copy_if(all_.begin(), all_.end(), std::back_inserter(out), [](const Microphone& m) { return !m.monitor; });
  return out;
}

bool MicrophoneChoice::present(const std::string& name) const {
  return std::any_of(all_.begin(), all_.end(), [&](const Microphone& m) { return m.name == name; });
}

std::optional<Microphone> MicrophoneChoice::defaultMicrophone() const {
  for (const Microphone& m : all_) {
    if (m.isDefault && !m.monitor) return m;
  }
  return std::nullopt;
}

std::string MicrophoneChoice::label(const std::string& name) const {
  const auto it = seen_.find(name);
  // A source that was seen with an empty description falls back to its name, the same as one never
  // seen.
  return it != seen_.end() && !it->second.empty() ? it->second : name;
}

void MicrophoneChoice::received(std::vector<Microphone> all) {
  all_ = std::move(all);
  known_ = true;
  // seen_ only grows and is never pruned, so a notice can still name a source after it disappears.
  for (const Microphone& m : all_) seen_[m.name] = m.description;
  // The source came back: the next recording uses it again, and the status
  // no longer needs to say otherwise.
  if (fallenBackFrom_ && present(*fallenBackFrom_)) {
    log_.write(LogLevel::info, "microphone", quote(*fallenBackFrom_) + " is connected again; recordings use it again");
    fallenBackFrom_.reset();
  }
  notify();
}

std::string MicrophoneChoice::sourceForRecording(const std::string& chosen) {
  if (fallenBackFrom_ && *fallenBackFrom_ != chosen) {
    // The user chose anew: the old absence is no longer news.
    fallenBackFrom_.reset();
    notify();
  }
  // Before the first list (known_ false), the choice is passed on untried. Example: "usb-mic"
  // missing from a known list returns "" each time, but only the first time logs and notifies.
  if (chosen.empty() || !known_ || present(chosen)) return chosen;
  if (!fallenBackFrom_) {
    fallenBackFrom_ = chosen;
    log_.write(LogLevel::info, "microphone",
               quote(chosen) + " is not connected; recording from the default source instead");
    notify();
  }
  return {};
}

std::optional<std::string> MicrophoneChoice::notice() const {
  if (!fallenBackFrom_) return std::nullopt;
  return label(*fallenBackFrom_) + " is not connected: recording from the default microphone.";
}

std::string MicrophoneChoice::describeUse(const std::string& chosen) const {
  const auto fallback = [this] {
    const auto d = defaultMicrophone();
    return d ? "the system default (" + d->description + ")" : std::string("the system default");
  };
  if (chosen.empty()) return fallback();
  // Before the first list, a non-empty choice is described as if it were present.
  if (known_ && !present(chosen)) return fallback() + ", since " + label(chosen) + " is not connected";
  return label(chosen);
}

MicrophoneChoice::ObserverId MicrophoneChoice::observe(std::function<void()> observer) {
  // Ids start at 1 and only increase, so a removed id is never handed out again.
  const ObserverId id = nextObserver_++;
  observers_.emplace(id, std::move(observer));
  return id;
}

void MicrophoneChoice::removeObserver(ObserverId id) { observers_.erase(id); }

void MicrophoneChoice::notify() {
  // An observer may remove itself (or another) while being told.
  auto copy = observers_;
  for (auto& [id, observer] : copy) {
    // Checking observers_ again skips one removed during the loop; one added during it is not
    // called this round.
    if (observers_.count(id) && observer) observer();
  }
}

}  // namespace hb::app
