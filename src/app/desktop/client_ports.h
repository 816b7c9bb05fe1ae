// The desktop client's long-lived ports: the clock, the log, the network
// transfers, the background workers, the microphone and the resampler, the
// speech gate and the sound cues, the server picker's search and what the
// ranking knows of this machine. They are made once at start and outlive
// everything that is handed them.
//
// Threading: made and destroyed on the GUI thread; the workers run the
// background tasks that the core submits.
#pragma once

#include <functional>
#include <optional>

#include "app/core/dictation/energy_speech_detector.h"
#include "app/core/dictation/paster.h"
#include "app/core/dictation/port_tracing.h"
#include "app/core/servers/secret_files.h"
#include "app/core/servers/trust_store.h"
#include "app/core/shell/app_state.h"
#include "app/linux/canberra/canberra_sound_cues.h"
#include "app/linux/curl_downloader.h"
#include "app/linux/curl_http_client.h"
#include "app/linux/mdns_service_browser.h"
#include "app/linux/pulse/pulse_audio_input.h"
#include "app/linux/pulse/pulse_microphones.h"
#include "app/linux/secret/secret_service_store.h"
#include "app/linux/soxr_resampler.h"
#include "app/linux/syslog_system_log.h"
#include "app/linux/system_host_facts.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/main_loop.h"
#include "base/thread_executor.h"

namespace hb::app {

// Members are destroyed in reverse order: everything the background tasks
// use is declared before `background`, so that it outlives the workers on
// every way out of the program.
struct ClientPorts {
  // The HTTP requests and the capture report to `trace`; `audio` captures
  // from `pulseSource` (null: the sound server's default source).
  ClientPorts(MainLoop& loop, const TraceSink& trace, const char* pulseSource);
  ClientPorts(const ClientPorts&) = delete;
  ClientPorts& operator=(const ClientPorts&) = delete;

  // What the client's state is made of, short of the paster, which needs the
  // session's adapters, and the local server's keeper, which is chosen later.
  AppState::Services appServices(MainLoop& loop, Paster& paster, const std::function<const char*(const char*)>& getenv);

  // Quitting must not wait for a transcription's or a probe's time-out:
  // every transfer is aborted, and the workers, which then end at once, are
  // joined. The tasks also use objects made after the ports (the dictation,
  // the models of the windows), so this comes before anything is destroyed.
  void stopBackground();

  SystemClock clock;
  SyslogSystemLog log;
  CurlDownloader modelTransfer;
  CurlHttpClient curl;
  TracingHttpClient http;
  ThreadExecutor background{2};

  PulseAudioInput pulse;
  TracingAudioInput audio;
  SoxrResamplerFactory resamplers;
  // The sources to choose from, followed while the client runs, and a
  // capture of its own for the preferences' level meter, so that the meter
  // never shares a stream with a dictation.
  PulseMicrophones microphones;
  PulseAudioInput meter;
  // Whether a recording holds speech, and the start, stop and error sounds.
  EnergySpeechDetector speech;
  CanberraSoundCues canberra{log};
  TracingSoundCues cues;

  // The search for servers (for the picker, and for the failover and the
  // ranking once the dictation controller exists) and what
  // the ranking knows of this machine.
  StderrLogger netLog;
  MdnsServiceBrowser browser;
  SystemHostFacts hostFacts;

  // What the user trusts of each server: pins in the state folder, tokens in
  // the keyring or, without one, in a private file there. Made by
  // appServices(), which knows the folders.
  SecretServiceStore keyring;
  std::optional<FileSecretStore> tokenFile;
  std::optional<FallbackSecretStore> secrets;
  std::optional<TrustStore> trust;
};

}  // namespace hb::app
