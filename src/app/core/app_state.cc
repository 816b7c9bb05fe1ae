/*
 * Keeps the current Config, tells observers about each change, and creates the dictation
 * controller on first use. updateConfig copies the configuration, applies the change, notifies,
 * commits, then invalidates the controller's cache if the server mode changed and saves.
 */
#include "app/core/app_state.h"

#include <vector>

namespace hb::app {

AppState::AppState(Services services)
    : services_(std::move(services)), config_(Config::load(services_.configPath)) {}

AppState::~AppState() = default;

// The observers are copied first, so one that removes itself does not invalidate the loop. During
// these calls config() still returns the old value.
void AppState::setConfig(Config next) {
  // Observers may unsubscribe themselves while being told.
  std::vector<ConfigObserver> observers;
  observers.reserve(observers_.size());
  for (const auto& [id, o] : observers_) observers.push_back(o);
  for (const auto& o : observers) o(next);
  config_ = std::move(next);
}

void AppState::updateConfig(const std::function<void(Config&)>& change) {
  const ServerMode previous = config_.serverMode;
  Config next = config_;
  change(next);
  setConfig(std::move(next));
  // Calling dictation() here creates the controller if it does not exist yet.
  if (!(config_.serverMode == previous)) dictation()->invalidateCache();
  // An empty path means nothing is persisted, and a failed save is ignored.
  if (!services_.configPath.empty()) (void)config_.save(services_.configPath);
}

const std::shared_ptr<Dictation>& AppState::dictation() {
  if (!dictation_) {
    // The config getter captures `this` and returns a copy of config_ on every call, so the
    // controller always sees the current value.
    dictation_ = Dictation::create(Dictation::Env{
        services_.loop, services_.background, services_.http, services_.log, services_.clock,
        services_.audio, services_.resamplers, services_.paster, [this] { return config_; },
        services_.endpointFilePath});
  }
  return dictation_;
}

AppState::ObserverId AppState::observeConfig(ConfigObserver observer) {
  // Ids only increase, so removing a stale id cannot remove a newer observer.
  ObserverId id = nextObserver_++;
  observers_[id] = std::move(observer);
  return id;
}

void AppState::removeConfigObserver(ObserverId id) { observers_.erase(id); }

}  // namespace hb::app
