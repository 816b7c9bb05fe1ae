// Draws the first-run window's steps over fakes into PNG files, for the
// documentation's screenshots:
//
//   hb_onboarding_preview OUT_DIR
//
// onboarding-welcome.png, onboarding-server.png, onboarding-permissions.png
// (two missing), onboarding-hotkeys.png, onboarding-finish.png (ready, with a
// dictated line and the slow-machine note), onboarding-finish-downloading.png
// and onboarding-finish-failed.png. No network, no configuration of the user's.
#include <QApplication>
#include <QPlainTextEdit>
#include <cstdio>
#include <filesystem>

#include "client_fakes.h"

#include "app/qt/onboarding_window.h"
#include "app/testing/fake_keys.h"
#include "app/testing/fake_local_server.h"
#include "app/testing/fake_microphones.h"
#include "app/testing/fake_permissions.h"
#include "app/testing/fake_service_browser.h"
#include "app/testing/temp_dir.h"

namespace hb::app::qt {
namespace {

using namespace std::chrono_literals;

// Draws each onboarding step to a PNG by saving a config at that step, then building AppState and
// Permissions over the inherited fakes plus its own, opening an OnboardingWindow and grabbing it.
// run() changes the fakes between shots: permission checks, daemon status, endpoint file, model
// file and HTTP route. Each window therefore sees whatever the earlier calls left, so the order of
// the shot calls matters. Every shot drains executors and the loop with settle() at each stage.
// The exit code is 0 only when every file saved.
class Preview : protected testing::ClientFakes {
 public:
  explicit Preview(std::string out) : out_(std::move(out)) {
    // Every shot points modelsFolder here, and run() later writes models/active.bin into it, so
    // the folder must exist first.
    std::filesystem::create_directories(dir_.path() / "models");
  }

  int run() {
    bool ok = true;
    // With ok &= a failed shot does not stop the later ones; run() returns 1 if any failed.
    ok &= shot("onboarding-welcome.png", 0, [](Config&) {});
    ok &= shot(
        "onboarding-server.png", 1, [](Config&) {},
        [this] {
          // The before hook runs once the window is shown and settled, so these two services reach
          // the picker while it is up.
          browser_.resolved(
              BrowsedService{"Studio", "studio.local.", 8001,
                             testing::txtRecord({"rtf=21.5", "cpu=AMD Ryzen 9 7950X 16-Core Processor"})});
          browser_.resolved(
              BrowsedService{"Attic", "attic.local.", 54321, testing::txtRecord({"rtf=9", "cpu=Intel N100"})});
        });
    // Microphone and local network missing gives the "two missing" picture; the call after that
    // shot grants everything again for the later steps.
    checks_.setAll(true);
    checks_.set(checks_.mic, false);
    checks_.set(checks_.ln, false);
    ok &= shot("onboarding-permissions.png", 2, [](Config&) {});
    checks_.setAll(true);
    ok &= shot("onboarding-hotkeys.png", 3, [](Config& c) { c.toggleHotkey = "ctrl+shift+f13"; });

    daemon_.current = ServiceStatus::enabled;
    dir_.write("endpoint", "local=127.0.0.1:5123\nrtf=0.8\n");
    dir_.write("models/active.bin", "model");
    http_.route("GET", "http://127.0.0.1:5123/v1/models", 200, R"({"data":[{"id":"whisper-1"}]})");
    ok &= shot(
        "onboarding-finish.png", 4, [](Config& c) { c.serverMode = ServerMode::local(); }, {},
        [](OnboardingWindow& w) { w.tryItBox()->setPlainText(QStringLiteral("Testing one two three.")); });
    // Only the model file goes away; everything else stays, which gives the downloading page.
    std::filesystem::remove(dir_.file("models/active.bin"));
    ok &= shot("onboarding-finish-downloading.png", 4, [](Config& c) { c.serverMode = ServerMode::local(); });
    // No route is registered for attic.local:54321, so this server does not answer and the finish
    // page shows the failed state.
    ok &= shot("onboarding-finish-failed.png", 4,
               [](Config& c) { c.serverMode = ServerMode::discoveredRemote("Attic", "attic.local", 54321); });
    return ok ? 0 : 1;
  }

 private:
  // Four fixed rounds, not a run until idle: background results post to the loop, loop tasks
  // schedule probes, and both can raise Qt events.
  void settle() {
    for (int i = 0; i < 4; ++i) {
      background_.runAll();
      probes_.runAll();
      loop_.runPending();
      QCoreApplication::processEvents();
    }
  }

  // edit shapes the saved config; before runs after the first settle and after runs once the fake
  // loop has advanced, right before the grab.
  bool shot(const char* name, int step, const std::function<void(Config&)>& edit,
            const std::function<void()>& before = {}, const std::function<void(OnboardingWindow&)>& after = {}) {
    Config c;
    c.onboardingStep = step;
    edit(c);
    // Each shot saves a fresh config, so windows share no config state, only the fakes; a failed
    // save returns false without printing.
    if (!c.save(dir_.file("config.json")).ok()) return false;
    AppState::Services s = services(dir_.file("config.json"), dir_.file("endpoint"));
    s.serviceBrowser = &browser_;
    s.hostFacts = &host_;
    microphones_.set({Microphone{"alsa_input.pci-0000_00_1f.3.analog-stereo", "Built-in Audio Analog Stereo", true}});
    s.microphones = &microphones_;
    s.modelsFolder = dir_.file("models");
    s.daemonService = &daemon_;
    AppState app(std::move(s));
    // current() sends the checks out; the settle() below delivers their results before the window
    // reads them.
    Permissions perms(checks_, actions_, loop_, background_);
    (void)perms.current();
    settle();
    bool ok = false;
    {
      // The window sits in its own scope so it closes and is destroyed before perms and app, which
      // it refers to.
      OnboardingWindow window(Model{app, loop_, probes_, perms, Paster::kShiftInsert, [] {}, [] {}}, coordinator_);
      window.show();
      settle();
      if (before) before();
      // One second on the fake clock lets timers due by then fire, such as the first probe of the
      // finish step.
      loop_.advance(1000ms);
      settle();
      if (after) after(window);
      settle();
      const std::string path = out_ + "/" + name;
      ok = window.grab().save(QString::fromStdString(path));
      std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.c_str());
      window.close();
      settle();
    }
    return ok;
  }
  using Model = OnboardingModel::Env;

  std::string out_;
  testing::TempDir dir_;
  hb::testing::ManualExecutor probes_;
  testing::FakeServiceBrowser browser_;
  // The permissions step names the microphone a recording will use.
  testing::FakeMicrophones microphones_;
  testing::FakeHostFacts host_;
  testing::FakeDaemonService daemon_;
  testing::FakePermissionChecks checks_;
  testing::RecordingGrantActions actions_;
  testing::FakeKeyEventSource keys_;
  // Initialised from keys_, which is declared just above and so is constructed first.
  HotkeyCaptureCoordinator coordinator_{keys_};
};

}  // namespace
}  // namespace hb::app::qt

int main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: hb_onboarding_preview OUT_DIR\n");
    return 2;
  }
  hb::app::qt::Preview preview(argv[1]);
  return preview.run();
}
