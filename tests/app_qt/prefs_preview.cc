// Draws the preferences window's four panes with canned data (a local
// server that is up, two hotkeys, launch at login on) into PNG files, for the
// documentation's screenshots:
//
//   hb_prefs_preview OUT_DIR
//
// prefs-server.png, prefs-server-picker.png (no server chosen yet),
// prefs-hotkeys.png, prefs-audio.png, prefs-general.png and prefs-hotkeys-wayland.png (the
// note of a Wayland session under the hotkeys). No network, no configuration of
// the user's.
#include <QApplication>
#include <QCoreApplication>
#include <cstdio>
#include <fstream>

#include "client_fakes.h"

#include "app/core/shell/desktop_session.h"
#include "app/qt/prefs_window.h"
#include "app/testing/fake_keys.h"
#include "app/testing/fake_local_server.h"
#include "app/testing/fake_microphones.h"
#include "app/testing/temp_dir.h"

namespace hb::app::qt {
namespace {

class Preview : protected testing::ClientFakes {
 public:
  explicit Preview(std::string out) : out_(std::move(out)) {
    AppState::Services s = services(dir_.file("config.json"), dir_.file("endpoint"));
    s.daemonService = &daemon_;
    app_ = std::make_unique<AppState>(s);
    daemon_.current = ServiceStatus::enabled;
    login_.current = ServiceStatus::enabled;
    std::ofstream(dir_.file("endpoint")) << "local=127.0.0.1:5123\ndisplay=tower.local:5123\n";
    app_->updateConfig([](Config& c) {
      c.hotkey = "ctrl+alt+space";
      c.toggleHotkey = "ctrl+shift+f13";
    });
  }

  int run() {
    PrefsWindow window(PrefsModel::Env{*app_, loop_, login_, [] {}, {}, [] { return true; }}, coordinator_);
    int failures = 0;
    window.show(PrefsTab::server);
    failures += !save(window, "prefs-server-picker.png");
    app_->updateConfig([](Config& c) { c.serverMode = ServerMode::local(); });
    failures += !save(window, "prefs-server.png");
    window.show(PrefsTab::hotkey);
    failures += !save(window, "prefs-hotkeys.png");
    window.show(PrefsTab::general);
    failures += !save(window, "prefs-general.png");
    window.close();
    failures += !audioPane();
    // The hotkey pane in a Wayland session with a compositor key binding.
    PrefsWindow wayland(
        PrefsModel::Env{
            *app_, loop_, login_, [] {}, {}, [] { return true; }, backendNote(kCompositorKeyBinding, kVirtualKeyboard)},
        coordinator_);
    wayland.show(PrefsTab::hotkey);
    failures += !save(wayland, "prefs-hotkeys-wayland.png");
    return failures == 0 ? 0 : 1;
  }

 private:
  // The audio pane: two microphones and a monitor, the headset chosen and
  // heard at about -10 dBFS.
  bool audioPane() {
    testing::FakeMicrophones sources;
    sources.set(
        {{"alsa_input.pci-0000_00_1f.3.analog-stereo", "Built-in Audio Analog Stereo", true, false},
         {"alsa_output.pci-0000_00_1f.3.analog-stereo.monitor", "Monitor of Built-in Audio Analog Stereo", false, true},
         {"alsa_input.usb-Logitech_H390-00.mono-fallback", "H390 Headset Mono", false, false}});
    AppState::Services s = services(dir_.file("config-audio.json"), dir_.file("endpoint"));
    s.microphones = &sources;
    AppState app(s);
    app.updateConfig([](Config& c) { c.microphone = "alsa_input.usb-Logitech_H390-00.mono-fallback"; });
    testing::FakeAudioInput meter;
    PrefsModel::Env env{app, loop_, login_, [] {}, {}, [] { return true; }};
    env.meter = &meter;
    PrefsWindow window(env, coordinator_);
    window.show(PrefsTab::audio);
    settle();
    meter.deliver(std::vector<float>{0.3f, -0.31f});
    loop_.advance(PrefsModel::kMeterPeriod);
    const bool ok = save(window, "prefs-audio.png");
    window.close();
    settle();
    return ok;
  }
  void settle() {
    for (int i = 0; i < 3; ++i) {
      loop_.runPending();
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
  bool save(QWidget& w, const char* name) {
    settle();
    const std::string path = out_ + "/" + name;
    const bool ok = w.grab().save(QString::fromStdString(path));
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.c_str());
    return ok;
  }

  std::string out_;
  testing::TempDir dir_;
  testing::FakeDaemonService daemon_;
  testing::FakeLoginItem login_;
  testing::FakeKeyEventSource keys_;
  HotkeyCaptureCoordinator coordinator_{keys_};
  std::unique_ptr<AppState> app_;
};

}  // namespace
}  // namespace hb::app::qt

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hb_prefs_preview OUT_DIR\n");
    return 2;
  }
  QApplication qapp(argc, argv);
  Q_INIT_RESOURCE(icons);
  return hb::app::qt::Preview(argv[1]).run();
}
