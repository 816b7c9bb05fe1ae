// Draws the server picker's screens and the hotkey field with canned data
// (two servers found by a fake network, an address checked against a fake
// HTTP client) into PNG files, for the documentation's screenshots:
//
//   hb_picker_gallery OUT_DIR
//
// picker-cards.png, picker-cards-dark.png, picker-cards-local.png (the local
// card chosen, with its model choice), picker-list.png, picker-manual.png,
// hotkey-field.png, and the questions of trust: trust-key-changed.png (the
// alert of a server whose key changed) and trust-pairing.png (the pairing
// prompt). No network, no configuration of the user's.
#include <QApplication>
#include <QCoreApplication>
#include <QFormLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPalette>
#include <QStyleFactory>
#include <QVBoxLayout>
#include <cstdio>

#include "client_fakes.h"

#include "app/qt/hotkey_capture_field.h"
#include "app/qt/server_picker_views.h"
#include "app/qt/trust_dialogs.h"
#include "app/testing/fake_keys.h"
#include "app/testing/fake_secret_store.h"
#include "app/testing/fake_service_browser.h"
#include "app/testing/temp_dir.h"

namespace hb::app::qt {
namespace {

using namespace std::chrono_literals;
using Phase = ServerPickerModel::Phase;

// Draws the server picker's screens, the hotkey rows and the two trust dialogs into PNGs from
// canned data. One AppState is built over the ClientFakes base, a fake service browser, host facts
// and a TrustStore on a fake secret store. The picker shots drive one ServerPickerModel through
// its card selections and phases, while a ServerStepView and a ServerPickerFooter redraw it. The
// hotkey shot puts one of three rows into recording, and the trust shots build each dialog from a
// TrustPrompts value. save() settles the loop and Qt events before every grab. darkPalette gives
// the colours for the one dark picture, and the exit code is 0 only when all three groups saved
// every file.
QPalette darkPalette() {
  QPalette p;
  p.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2e));
  p.setColor(QPalette::WindowText, QColor(0xe8, 0xe8, 0xea));
  p.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x20));
  p.setColor(QPalette::Text, QColor(0xe8, 0xe8, 0xea));
  p.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3e));
  p.setColor(QPalette::ButtonText, QColor(0xe8, 0xe8, 0xea));
  p.setColor(QPalette::Mid, QColor(0x55, 0x55, 0x5a));
  p.setColor(QPalette::Highlight, QColor(0x3d, 0x8b, 0xfd));
  p.setColor(QPalette::Link, QColor(0x6c, 0xa8, 0xff));
  p.setColor(QPalette::PlaceholderText, QColor(0x8e, 0x8e, 0x93));
  return p;
}

class Gallery : protected testing::ClientFakes {
 public:
  // services() reads the base class's fakes and the members dir_, browser_, host_ and trust_. All
  // of them are constructed before app_, which is declared last.
  explicit Gallery(std::string out) : out_(std::move(out)), app_(services()) {
    host_.brand = "Apple M3 Pro";
    // Studio was chosen before: its key is pinned; Attic advertises another
    // key than the one pinned for it.
    (void)trust_.pin("Studio", kStudioKey);
    (void)trust_.pin("Attic", kStudioKey);
  }

  int run() {
    int failures = 0;
    // Each group runs even when an earlier one failed; any failure gives exit code 1.
    failures += !pickerShots();
    failures += !hotkeyShot();
    failures += !trustShots();
    return failures == 0 ? 0 : 1;
  }

 private:
  // Only the loop and Qt events: pickerShots runs the background executor itself where it needs
  // it.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      loop_.runPending();
      QCoreApplication::processEvents();
    }
  }
  // Settling first draws the model changes made just before the call into the grab.
  bool save(QWidget& w, const char* name) {
    settle();
    const std::string path = out_ + "/" + name;
    const bool ok = w.grab().save(QString::fromStdString(path));
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.c_str());
    return ok;
  }

  bool pickerShots() {
    bool ok = true;
    // Two servers are known before the step first shows, so the faster one's card is chosen first.
    (void)app_.discoveredServers().start();
    browser_.resolved(BrowsedService{
        "Studio", "studio.local.", 8001,
        testing::txtRecord({"rtf=21.5", "cpu=AMD Ryzen 9 7950X 16-Core Processor",
                            "gpu=AMD Radeon RX 7600 (RADV NAVI33)", "tls=1", std::string("pk=") + kStudioKey})});
    browser_.resolved(BrowsedService{
        "Attic", "attic.local.", 54321,
        testing::txtRecord({"rtf=9", "cpu=Intel N100", "tls=1", std::string("pk=") + kAtticKey, "queue=2"})});
    browser_.resolved(BrowsedService{"Old box", "oldbox.local.", 8080, testing::txtRecord({"rtf=3", "cpu=Core i5"})});
    settle();
    auto model = ServerPickerModel::create(app_, true, false, [] {});
    QWidget window;
    window.setWindowTitle(QStringLiteral("HushBeacon"));
    auto* step = new ServerStepView(
        model, app_, loop_, [] { return false; }, &window);
    auto* footer = new ServerPickerFooter(model, loop_, &window);
    auto* l = new QVBoxLayout(&window);
    l->setContentsMargins(0, 0, 0, 0);
    l->addWidget(step, 1);
    // The footer gets its own container so it keeps 48-pixel side margins while the step fills the
    // window edge to edge.
    auto* foot = new QWidget(&window);
    auto* fl = new QVBoxLayout(foot);
    fl->setContentsMargins(48, 12, 48, 16);
    fl->addWidget(footer);
    l->addWidget(foot);
    // The first-run window's size: what does not fit shows as clipped.
    window.setFixedSize(620, 440);
    window.show();
    settle();
    ok &= save(window, "picker-cards.png");

    // Setting the palette alone is not enough: both views are refreshed to redraw with it, and the
    // default is put back afterwards so later shots are light.
    window.setPalette(darkPalette());
    step->refresh();
    footer->refresh();
    ok &= save(window, "picker-cards-dark.png");
    window.setPalette(QApplication::palette());
    step->refresh();
    footer->refresh();

    // "On this computer" chosen: the model choice under the cards.
    model->setCardSelection(ServerPickerModel::CardChoice::local);
    ok &= save(window, "picker-cards-local.png");
    // The network card is selected again so the list phase below follows from it.
    model->setCardSelection(ServerPickerModel::CardChoice::network);

    model->setPhase(Phase::remoteList);
    // The key written here is name|host:port, using studio.local without the trailing dot the
    // browser resolved.
    model->setListSelection("Studio|studio.local:8001");
    ok &= save(window, "picker-list.png");

    // The route is in place before the address is typed, so the check of studio.local:8001 gets a
    // models list back.
    http_.route("GET", "http://studio.local:8001/v1/models", 200, R"({"data":[{"id":"whisper-large-v3-turbo"}]})");
    model->setPhase(Phase::manualEntry);
    settle();
    step->screen().typeAddress("studio.local:8001");
    // Half a second on the fake clock lets a timer due by then fire; runAll then runs the queued
    // background work before the grab.
    loop_.advance(500ms);
    background_.runAll();
    ok &= save(window, "picker-manual.png");
    return ok;
  }

  bool hotkeyShot() {
    testing::FakeKeyEventSource keys;
    HotkeyCaptureCoordinator coordinator(keys);
    // The bindings capture these strings by reference, so they are declared before window and
    // outlive the rows that read and write them.
    std::string hold = "ctrl+alt+space", toggle = "ctrl+shift+f13", empty;
    auto bind = [](std::string& s) {
      return app::HotkeyCaptureField::Binding{[&s] { return s; }, [&s](const std::string& v) { s = v; }};
    };
    QWidget window;
    auto* l = new QVBoxLayout(&window);
    l->setContentsMargins(48, 30, 48, 30);
    l->setSpacing(18);
    auto* holdRow =
        new HotkeyRow(QStringLiteral("Hold to dictate"), QStringLiteral("Records while held, transcribes on release."),
                      coordinator, bind(hold), false, QStringLiteral("Click to set"));
    auto* toggleRow = new HotkeyRow(QStringLiteral("Press to toggle"),
                                    QStringLiteral("Press once to start, again to stop. Optional."), coordinator,
                                    bind(toggle), true, QStringLiteral("Click to set"));
    auto* emptyRow =
        new HotkeyRow(QStringLiteral("Not set yet"), QStringLiteral("An empty field shows its placeholder."),
                      coordinator, bind(empty), true, QStringLiteral("Click to set"));
    l->addWidget(holdRow);
    l->addWidget(toggleRow);
    l->addWidget(emptyRow);
    l->addStretch(1);
    window.setFixedWidth(620);
    window.show();
    // heightForWidth gives -1 when the layout has no height-for-width, and the size hint's height
    // is used then.
    window.setFixedHeight(window.heightForWidth(620) > 0 ? window.heightForWidth(620) : window.sizeHint().height());
    settle();
    toggleRow->field()->setFocus();
    // Focus first, then a press on the field, which puts the toggle row into recording for the
    // picture.
    clickField(toggleRow->field());  // recording
    return save(window, "hotkey-field.png");
  }
  bool trustShots() {
    bool ok = true;
    QPushButton* accept = nullptr;
    // Attic was pinned to kStudioKey but now advertises kAtticKey, so this alert shows the pinned
    // key and the new one.
    auto alert = makeTrustAlert(nullptr, TrustPrompts::keyChanged("Attic", kStudioKey, kAtticKey), &accept);
    alert->show();
    ok &= save(*alert, "trust-key-changed.png");
    alert->hide();
    QLineEdit* code = nullptr;
    auto prompt = makePairingPrompt(nullptr, TrustPrompts::pairingCode("Studio", kStudioKey, ""), &code);
    prompt->show();
    // The code is typed into the field that makePairingPrompt handed back, so the picture shows a
    // filled prompt.
    code->setText(QStringLiteral("482 913"));
    ok &= save(*prompt, "trust-pairing.png");
    return ok;
  }
  static void clickField(HotkeyCaptureField* f) {
    // A real click goes through mousePressEvent; the gallery has no QTest.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), f->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    // sendEvent delivers the press at once, before save() runs.
    QCoreApplication::sendEvent(f, &press);
  }

  AppState::Services services() {
    // The fields are filled by position, so their order must match AppState::Services; no-endpoint
    // names a file that nothing in this program writes.
    AppState::Services s{loop_,
                         background_,
                         http_,
                         log_,
                         clock_,
                         audio_,
                         resamplers_,
                         paster_,
                         dir_.file("config.json"),
                         dir_.file("no-endpoint"),
                         &browser_,
                         &host_};
    s.trust = &trust_;
    return s;
  }

  static constexpr const char* kStudioKey = "T2ZmaWNpYWwgc2VydmVyIGtleSBmaW5nZXJwcmludCE=";
  static constexpr const char* kAtticKey = "kZ1Tg3bKZ8m5Qe2VjS7Yx0cLpN4rWf9uAaHdEoIyBtM=";

  std::string out_;
  testing::TempDir dir_;
  testing::FakeServiceBrowser browser_;
  testing::FakeHostFacts host_;
  testing::FakeSecretStore secrets_;
  TrustStore trust_{"", secrets_};
  // Declared last, so every member it was given is constructed before it and destroyed after it.
  AppState app_;
};

}  // namespace
}  // namespace hb::app::qt

int main(int argc, char** argv) {
  // The usage error returns 2 before any QApplication exists.
  if (argc != 2) {
    std::fprintf(stderr, "usage: hb_picker_gallery OUT_DIR\n");
    return 2;
  }
  QApplication qapp(argc, argv);
  return hb::app::qt::Gallery(argv[1]).run();
}
