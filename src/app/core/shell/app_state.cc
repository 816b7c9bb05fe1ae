#include "app/core/shell/app_state.h"

#include <chrono>
#include <vector>

namespace hb::app {

// A machine without network browsing or host facts: no search ever starts and
// nothing is known of the host.
struct AppState::NoNetwork final : ServiceBrowser, HostFacts {
  // Failing here means a search never begins; the other members report nothing known.
  Status start(std::string_view, std::string_view, ServiceBrowserEvents&) override {
    return Error("no network browser");
  }
  void stop() override {}
  void resolve(const std::string&, std::chrono::milliseconds) override {}
  std::optional<std::string> localHostName() override { return std::nullopt; }
  std::string cpuBrandString() override { return ""; }
};

// A program that cannot download: every transfer fails at once.
struct AppState::NoDownloader final : Downloader {
  Status fetch(const DownloadRequest&, DownloadSink&, std::stop_token) override {
    return Error("this program cannot download the model");
  }
};

// A program without a local server: there is none to find or register.
struct AppState::NoDaemon final : DaemonService {
  // Always notFound, so no local server is ever seen as registered, and unregistering has nothing
  // to undo and succeeds.
  ServiceStatus status() override { return ServiceStatus::notFound; }
  Status registerService() override { return Error("this program cannot run a local server"); }
  Status unregisterService() override { return Ok(); }
};

AppState::AppState(Services services)
    : services_(std::move(services)),
      noNetwork_(std::make_unique<NoNetwork>()),
      noDownloader_(std::make_unique<NoDownloader>()),
      noDaemon_(std::make_unique<NoDaemon>()) {
  // One NoNetwork object stands in for both the browser and the host facts.
  ServiceBrowser& browser = services_.serviceBrowser ? *services_.serviceBrowser : *noNetwork_;
  HostFacts& host = services_.hostFacts ? *services_.hostFacts : *noNetwork_;
  localHostName_ = std::make_unique<LocalHostName>(host);
  discoveredServers_ = DiscoveredServers::create(services_.loop, browser, *localHostName_);
  config_ = Config::load(services_.configPath);
  // Recorded before the default below fills the slot, so dictation() hands a microsecond wall
  // clock to the controller only when the caller injected one.
  wallClockInjected_ = static_cast<bool>(services_.wallClockMs);
  if (!services_.wallClockMs) {
    services_.wallClockMs = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  // Retention is read through a lambda, so the history sees config_ as it is at each use, not as
  // it was here.
  history_ = std::make_unique<DictationHistory>(
      services_.historyPath, services_.wallClockMs, [this] { return config_.historyRetention; }, services_.log);
  if (services_.microphones) microphones_ = std::make_unique<MicrophoneChoice>(*services_.microphones, services_.log);
  hardwareProfile_ = std::make_unique<HardwareProfile>(host, services_.endpointFilePath);
  daemonService_ = services_.daemonService ? services_.daemonService : noDaemon_.get();
  daemon_ = std::make_unique<DaemonController>(*daemonService_, services_.loop);
  Downloader& downloader = services_.downloader ? *services_.downloader : *noDownloader_;
  modelDownloader_ = ModelDownloader::create(ModelDownloader::Env{services_.loop, services_.background, downloader,
                                                                  services_.modelsFolder, services_.modelURL});
}

AppState::~AppState() = default;

void AppState::setConfig(Config next) {
  // Replaces the whole configuration with fullSequence false: apply stops after publishing, so
  // nothing is saved and neither the cache nor the history is touched.
  submit(Change{[next = std::move(next)](Config& c) { c = next; }, false});
}

void AppState::updateConfig(const std::function<void(Config&)>& change) { submit(Change{change, true}); }

void AppState::submit(Change change) {
  changes_.push_back(std::move(change));
  // Observers are told before the configuration changes: one that changes it
  // again from there would see its change overwritten by the outer one. So
  // changes made meanwhile wait their turn.
  if (applying_) return;
  applying_ = true;
  while (!changes_.empty()) {
    Change next = std::move(changes_.front());
    changes_.pop_front();
    apply(next);
  }
  applying_ = false;
}

void AppState::apply(const Change& change) {
  // Captured before publish overwrites config_, so the comparisons below see what this change
  // altered.
  const ServerMode previous = config_.serverMode;
  const HistoryRetention previousRetention = config_.historyRetention;
  Config next = config_;
  change.edit(next);
  publish(std::move(next));
  if (!change.fullSequence) return;
  // dictation() creates the controller if it does not yet exist before its cache is dropped.
  if (!(config_.serverMode == previous)) dictation()->invalidateCache();
  if (config_.historyRetention != previousRetention) history_->retentionChanged(config_.historyRetention);
  // An empty path means no file; a failed save is ignored.
  if (!services_.configPath.empty()) (void)config_.save(services_.configPath);
}

void AppState::publish(Config next) {
  // Observers may unsubscribe themselves while being told.
  std::vector<ConfigObserver> observers;
  observers.reserve(observers_.size());
  for (const auto& [id, o] : observers_) observers.push_back(o);
  for (const auto& o : observers) o(next);
  // Stored only after every observer was told, so config() still returns the old value during
  // notification.
  config_ = std::move(next);
}

const std::shared_ptr<Dictation>& AppState::dictation() {
  if (!dictation_) {
    Dictation::Env env{services_.loop,
                       services_.background,
                       services_.http,
                       services_.log,
                       services_.clock,
                       services_.audio,
                       services_.resamplers,
                       services_.paster,
                       [this] { return config_; },
                       services_.endpointFilePath};
    env.microphones = microphones_.get();
    env.speech = services_.speechDetector;
    env.cues = services_.soundCues;
    // Converts the injected milliseconds to microseconds.
    if (wallClockInjected_) env.wallClockUs = [ms = services_.wallClockMs] { return ms() * 1000; };
    env.onFinished = [this](const DictationRecord& record) { history_->record(record); };
    if (services_.trust != nullptr) {
      env.trust = services_.trust;
      env.remotes = [this] { return discoveredServers_->remotes(); };
      // The handler is looked up at call time, so setTrustProblemHandler may be called after the
      // controller exists.
      env.onTrustProblem = [this](const TrustProblem& problem) {
        if (trustProblem_) trustProblem_(problem);
      };
      // Failover and the ranking need the list of servers at any moment.
      (void)discoveredServers_->start();
    }
    dictation_ = Dictation::create(std::move(env));
  }
  return dictation_;
}

AppState::ObserverId AppState::observeConfig(ConfigObserver observer) {
  // Ids start at 1 and only increase, so a removed id is never handed out again.
  ObserverId id = nextObserver_++;
  observers_[id] = std::move(observer);
  return id;
}

void AppState::removeConfigObserver(ObserverId id) { observers_.erase(id); }

}  // namespace hb::app
