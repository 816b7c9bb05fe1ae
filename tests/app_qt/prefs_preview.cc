// Draws the preferences window's four panes with canned data (a local
// server that is up, two hotkeys, launch at login on) into PNG files, for the
// documentation's screenshots:
//
//   hb_prefs_preview OUT_DIR
//
// prefs-server.png, prefs-server-models.png (its model list opened),
// prefs-server-picker.png (no server chosen yet),
// prefs-hotkeys.png, prefs-audio.png, prefs-text.png (a language chosen and a
// vocabulary too long for one prompt), prefs-general.png and
// prefs-hotkeys-wayland.png (the note of a Wayland session under the
// hotkeys); and the history window, history.png, with a few dictations (one
// pasted, one failed, one long). No network, no configuration or history of
// the user's.
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "client_fakes.h"

#include "app/core/shell/desktop_session.h"
#include "app/qt/history_window.h"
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
    // The default model installed and serving, measured at 2.5x real time.
    std::filesystem::create_directories(dir_.file("models"));
    std::ofstream(dir_.file("models/active.bin")) << "model";
    std::ofstream(dir_.file("models/active.bin.name")) << "ggml-large-v3-turbo.bin\n";
    s.modelsFolder = dir_.file("models");
    app_ = std::make_unique<AppState>(s);
    daemon_.current = ServiceStatus::enabled;
    login_.current = ServiceStatus::enabled;
    std::ofstream(dir_.file("endpoint"))
        << "local=127.0.0.1:5123\ndisplay=tower.local:5123\nmodel=ggml-large-v3-turbo.bin\nrtf=2.5\n";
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
    failures += !modelList(window);
    window.show(PrefsTab::hotkey);
    failures += !save(window, "prefs-hotkeys.png");
    app_->updateConfig([](Config& c) {
      c.language = "de";
      c.vocabulary = vocabulary();
    });
    window.show(PrefsTab::text);
    failures += !save(window, "prefs-text.png");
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
    wayland.close();
    failures += !history();
    return failures == 0 ? 0 : 1;
  }

 private:
  // Names and terms of a team's work, more than one prompt holds.
  static std::string vocabulary() {
    std::string words =
        "Siobhán Ní Bhriain\nKubernetes\nHushBeacon\nGrafana, Prometheus, Loki\nJürgen Weißmüller\n"
        "Zoë Kravitz-Ochoa\n";
    for (int i = 1; i <= 60; ++i) words += "Project codename " + std::to_string(i) + "\n";
    return words;
  }

  // The history window with a pasted dictation, a failed one, a silent one
  // and a long one, the newest (the long one) selected.
  bool history() {
    AppState::Services s = services(dir_.file("config-history.json"), dir_.file("endpoint"));
    s.historyPath = dir_.file("history.jsonl");
    AppState app(s);
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    using std::chrono::microseconds;
    DictationRecord pasted;
    pasted.timeMs = now - 14 * 60'000;
    pasted.outcome = DictationRecord::Outcome::pasted;
    pasted.text = "Let's move the stand-up to ten thirty tomorrow.";
    pasted.serverName = "This computer";
    pasted.stages.capture = microseconds(4'200);
    pasted.stages.encode = microseconds(1'100);
    pasted.stages.resolve = microseconds(0);
    pasted.stages.exchange = microseconds(684'000);
    pasted.stages.paste = microseconds(212'000);
    pasted.stages.total = microseconds(901'300);
    app.history().record(pasted);
    DictationRecord failed;
    failed.timeMs = now - 6 * 60'000;
    failed.outcome = DictationRecord::Outcome::failed;
    failed.error = "The server did not answer: studio.local:8080";
    failed.serverName = "Studio";
    failed.stages.capture = microseconds(3'900);
    failed.stages.encode = microseconds(900);
    failed.stages.resolve = microseconds(3'000'000);
    failed.stages.total = microseconds(3'004'800);
    app.history().record(failed);
    DictationRecord silent;
    silent.timeMs = now - 3 * 60'000;
    silent.outcome = DictationRecord::Outcome::silence;
    silent.error = "No speech detected";
    silent.serverName = "This computer";
    silent.stages.capture = microseconds(3'500);
    silent.stages.encode = microseconds(700);
    silent.stages.total = microseconds(4'200);
    app.history().record(silent);
    DictationRecord long_ = pasted;
    long_.timeMs = now - 60'000;
    long_.text =
        "Thanks for the review. I went through every comment: the retry loop now backs off properly, the "
        "time-out is configurable, and the log line names the server it gave up on.\nI also added a test for "
        "the empty answer, which used to crash the parser. Could you have another look before Friday?";
    long_.serverName = "Studio";
    long_.stages.exchange = microseconds(2'410'000);
    long_.stages.total = microseconds(2'631'300);
    app.history().record(long_);

    testing::RecordingAlerts alerts;
    HistoryWindow window(HistoryModel::Env{app, loop_, alerts, [](const std::string&) {}});
    window.present();
    settle();
    const bool ok = save(window, "history.png");
    window.close();
    settle();
    return ok;
  }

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
  // The server pane's model list, opened.
  bool modelList(PrefsWindow& window) {
    window.models()->showPopup();
    settle();
    QWidget* popup = window.models()->view()->window();
    const std::string path = out_ + "/prefs-server-models.png";
    const bool ok = popup->grab().save(QString::fromStdString(path));
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.c_str());
    window.models()->hidePopup();
    return ok;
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
