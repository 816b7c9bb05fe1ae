/*
 * Holds the desktop's concrete service objects and lends them to AppState. The constructor wires
 * members onto one another: http onto curl, audio onto pulse, cues onto canberra. appServices()
 * returns references and pointers into this object, so it must outlive whatever uses those
 * Services. stopBackground() cancels transfers before shutting down the background worker.
 */
#include "app/desktop/client_ports.h"

#include "app/core/history/history_file.h"
#include "app/core/local_server/model_downloader.h"
#include "app/core/settings/config.h"
#include "app/linux/xdg/runtime_folder.h"

namespace hb::app {
namespace {

PulseAudioInput::Options audioOptions(const char* source) {
  PulseAudioInput::Options options;
  // A null source leaves the default PulseAudio source in the options.
  if (source != nullptr) options.source = source;
  return options;
}

}  // namespace

ClientPorts::ClientPorts(MainLoop& loop, const TraceSink& trace, const char* pulseSource)
    : http(curl, trace),
      pulse(audioOptions(pulseSource)),
      audio(pulse, trace),
      microphones(loop),
      meter(audioOptions(pulseSource)),
      cues(canberra, trace),
      browser(loop, netLog) {}

AppState::Services ClientPorts::appServices(MainLoop& loop, Paster& paster,
                                            const std::function<const char*(const char*)>& getenv) {
  AppState::Services services{loop,
                              background,
                              http,
                              log,
                              clock,
                              audio,
                              resamplers,
                              paster,
                              Config::defaultFilePath(getenv).value_or(""),
                              localEndpointSource(getenv)};
  services.serviceBrowser = &browser;
  services.hostFacts = &hostFacts;
  services.speechDetector = &speech;
  services.soundCues = &cues;
  services.downloader = &modelTransfer;
  services.microphones = &microphones;
  services.modelsFolder = ModelDownloader::defaultModelsFolder(getenv).value_or("");
  services.modelURL = ModelDownloader::downloadURL(getenv);
  services.historyPath = HistoryFile::defaultPath(getenv).value_or("");
  // The trust chain is built only on the first call, so later calls reuse the same store. Each
  // part is built on the one before: the token file, then the secrets over the keyring, then the
  // store.
  if (!trust) {
    tokenFile.emplace(TrustStore::defaultTokenFilePath(getenv).value_or(""));
    secrets.emplace(keyring, *tokenFile);
    trust.emplace(TrustStore::defaultPath(getenv).value_or(""), *secrets);
  }
  services.trust = &*trust;
  return services;
}

void ClientPorts::stopBackground() {
  // Transfers are cancelled first, then the background worker is shut down.
  curl.cancelAll();
  modelTransfer.cancelAll();
  background.shutdown();
}

}  // namespace hb::app
