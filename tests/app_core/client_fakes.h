// The fakes behind every service the dictation controller takes (main loop,
// background executor, HTTP, system log, clock, microphone, resamplers and a
// paster over two recording pasteboards, the clipboard and the primary
// selection), wired together as the app wires the real ones. Fixtures inherit it and hand the members to the code under
// test.
#pragma once

#include <string>

#include "app/core/dictation/paster.h"
#include "app/core/shell/app_state.h"
#include "app/testing/fake_audio.h"
#include "app/testing/fake_http_client.h"
#include "app/testing/fake_paste.h"
#include "app/testing/recording_system_log.h"
#include "testing/fake_clock.h"
#include "testing/fake_main_loop.h"

namespace hb::app::testing {

struct ClientFakes {
  hb::testing::FakeMainLoop loop_;
  hb::testing::ManualExecutor background_;
  FakeHttpClient http_;
  RecordingSystemLog log_;
  hb::testing::FakeClock clock_;
  FakeAudioInput audio_;
  FakeResamplerFactory resamplers_;
  FakePasteboard pasteboard_;
  FakePasteboard primary_;
  FakeKeyInjector keys_{&pasteboard_};
  Paster paster_{{pasteboard_, primary_}, keys_, loop_, clock_};

  // The AppState services over these fakes, with the configuration and
  // endpoint files where the fixture keeps them; the optional ports are left
  // for the fixture to add.
  AppState::Services services(std::string configPath, std::string endpointPath = EndpointFile::kDefaultPath) {
    return AppState::Services{loop_,
                              background_,
                              http_,
                              log_,
                              clock_,
                              audio_,
                              resamplers_,
                              paster_,
                              std::move(configPath),
                              std::move(endpointPath)};
  }
};

}  // namespace hb::app::testing
