// AppState: the client's one long-lived model object.
//
// It holds the published configuration and the long-lived services, and owns
// the one configuration update sequence (updateConfig) through which every
// window changes the configuration: it keeps the dictation controller's
// server cache and the configuration file in step with the change.
//
// Threading: main loop only. Observers are told before every change of the
// configuration, with the new value, on the main loop. A change made while
// another is under way (by an observer, say) is applied after it, in the
// order made, each with its own notification, so none is lost.
//
// Ownership: the application creates exactly one AppState and keeps it for
// the life of the process. The ports in Services must outlive it. The
// dictation controller is created on first use and kept.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/core/dictation/dictation.h"
#include "app/core/dictation/paster.h"
#include "app/core/local_server/daemon_controller.h"
#include "app/core/local_server/model_downloader.h"
#include "app/core/servers/discovered_servers.h"
#include "app/core/servers/endpoint_file.h"
#include "app/core/servers/hardware_profile.h"
#include "app/core/servers/trust_store.h"
#include "app/core/settings/config.h"
#include "app/core/settings/state_store.h"
#include "app/core/shell/dictation_history.h"
#include "app/ports/audio_input.h"
#include "app/ports/daemon_service.h"
#include "app/ports/downloader.h"
#include "app/ports/host_facts.h"
#include "app/ports/http_client.h"
#include "app/ports/microphones.h"
#include "app/ports/resampler.h"
#include "app/ports/service_browser.h"
#include "app/ports/sound_cues.h"
#include "app/ports/speech_detector.h"
#include "app/ports/system_log.h"
#include "base/clock.h"
#include "base/main_loop.h"

namespace hb::app {

class AppState {
 public:
  struct Services {
    MainLoop& loop;
    Executor& background;
    HttpClient& http;
    SystemLog& log;
    const Clock& clock;
    AudioInput& audio;
    ResamplerFactory& resamplers;
    Paster& paster;
    std::string configPath;  // Config::defaultFilePath in the program
    EndpointFile::Source endpointFilePath = EndpointFile::kDefaultPath;
    // Network browsing and host facts for the server list and the hardware
    // profile; when absent, the list stays empty and nothing is known of the
    // host (programs without a network view).
    ServiceBrowser* serviceBrowser = nullptr;
    HostFacts* hostFacts = nullptr;
    // The model download: the transfer, the models folder
    // (ModelDownloader::defaultModelsFolder in the program) and the address
    // (ModelDownloader::downloadURL). Without a downloader every start()
    // fails; without a folder there is no model.
    Downloader* downloader = nullptr;
    std::string modelsFolder;
    std::string modelURL;
    // The client's state, where the local server's measured speed is kept
    // per model; absent: kept in memory for this run only.
    StateStore* state = nullptr;
    // The local server's registration; without it the server is never
    // found and cannot be registered (programs without a local server).
    DaemonService* daemonService = nullptr;
    // The sound server's sources; without it recordings use the audio
    // input's own choice and no window lists microphones.
    Microphones* microphones = nullptr;
    // Whether a recording holds speech; without it every recording is sent.
    SpeechDetector* speechDetector = nullptr;
    // The start, stop and error sounds; without them dictation is silent.
    SoundCues* soundCues = nullptr;
    // Where finished dictations are kept (HistoryFile::defaultPath in the
    // program); empty: nowhere.
    std::string historyPath;
    // The wall clock in milliseconds since the epoch; absent: the system's.
    std::function<std::int64_t()> wallClockMs;
    // What the user trusts of each server (pins, plain allowances, tokens).
    // With it, recordings go only to trusted servers and fail over among
    // them, and the network is browsed for as long as the dictation
    // controller lives so that the list of servers stays current; without it
    // the configured server is used as it is.
    TrustStore* trust = nullptr;
  };

  using ObserverId = std::uint64_t;
  using ConfigObserver = std::function<void(const Config& next)>;

  // Loads the configuration (the defaults when the file is missing or
  // unusable); never fails.
  explicit AppState(Services services);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const Config& config() const { return config_; }
  // Replaces the configuration (observers are told first). Neither saves
  // nor touches the dictation controller: use updateConfig for that. Made
  // during another change, it is applied after that one.
  void setConfig(Config next);

  // The configuration update sequence: applies `change` to a copy of the
  // configuration and publishes it; when the server mode changed, drops the
  // dictation controller's cache (creating the controller if need be); then
  // saves the file, ignoring a failure. Made during another change, it is
  // applied after that one, to the configuration that change left.
  void updateConfig(const std::function<void(Config&)>& change);

  // The dictation controller, created on first use.
  const std::shared_ptr<Dictation>& dictation();
  // Which microphone recordings use; absent without the Microphones port.
  MicrophoneChoice* microphones() { return microphones_.get(); }
  // The finished dictations.
  DictationHistory& history() { return *history_; }
  // Told on the main loop when a server's key is not its pin or a server
  // asks for pairing (the program shows an alert).
  void setTrustProblemHandler(std::function<void(const TrustProblem&)> handler) { trustProblem_ = std::move(handler); }
  // Whether dictation() has created it yet.
  bool hasDictation() const { return dictation_ != nullptr; }

  ObserverId observeConfig(ConfigObserver observer);
  void removeConfigObserver(ObserverId id);

  // The network's servers without this machine's own (browsing runs while a
  // view has started it, and for good once the dictation controller exists
  // with a trust store).
  DiscoveredServers& discoveredServers() { return *discoveredServers_; }
  // This machine's processor and estimated speed.
  HardwareProfile& hardwareProfile() { return *hardwareProfile_; }
  // The download of the local server's model.
  ModelDownloader& modelDownloader() { return *modelDownloader_; }
  const Services& services() const { return services_; }
  // Services::state, or the in-memory stand-in.
  StateStore& stateStore() { return services_.state != nullptr ? *services_.state : scratchState_; }

  // The local server's registration.
  DaemonController& daemon() { return *daemon_; }
  // The registration itself, for the uninstall.
  DaemonService& daemonService() { return *daemonService_; }

 private:
  struct NoNetwork;
  struct Change {
    std::function<void(Config&)> edit;
    bool fullSequence;  // updateConfig, not setConfig
  };
  // Queues `change` and, unless a change is under way, applies the queue.
  void submit(Change change);
  void apply(const Change& change);
  void publish(Config next);

  Services services_;
  StateStore scratchState_{""};
  std::unique_ptr<NoNetwork> noNetwork_;  // stands in for absent ports
  std::unique_ptr<LocalHostName> localHostName_;
  struct NoDownloader;
  std::unique_ptr<NoDownloader> noDownloader_;
  struct NoDaemon;
  std::unique_ptr<NoDaemon> noDaemon_;
  // Construction order: discoveredServers, the empty dictation slot, the
  // configuration, daemon, modelDownloader.
  std::shared_ptr<DiscoveredServers> discoveredServers_;
  std::unique_ptr<HardwareProfile> hardwareProfile_;
  // Before the dictation controller, which uses it.
  std::unique_ptr<MicrophoneChoice> microphones_;
  // Before the dictation controller, which records into it.
  std::unique_ptr<DictationHistory> history_;
  bool wallClockInjected_ = false;  // else the dictations read the system's, finer
  std::shared_ptr<Dictation> dictation_;
  std::function<void(const TrustProblem&)> trustProblem_;
  Config config_;
  DaemonService* daemonService_ = nullptr;
  std::unique_ptr<DaemonController> daemon_;
  std::shared_ptr<ModelDownloader> modelDownloader_;
  std::map<ObserverId, ConfigObserver> observers_;
  std::deque<Change> changes_;
  bool applying_ = false;
  ObserverId nextObserver_ = 1;
};

}  // namespace hb::app
