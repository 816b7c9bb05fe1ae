// Shows the permissions alert with the microphone and the local network
// missing (fake checks, nothing is really checked), until it is closed: the
// picture for docs/screenshots/permissions-alert.png. With --all, all four
// are missing (to see the window grow past its 300 points).
#include <QApplication>
#include <cstring>

#include "app/core/ui/permissions_alert_model.h"
#include "app/qt/permissions_alert_window.h"
#include "app/qt/qt_main_loop.h"
#include "app/testing/fake_permissions.h"
#include "base/thread_executor.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  Q_INIT_RESOURCE(icons);
  hb::app::qt::QtMainLoop loop;
  hb::ThreadExecutor worker(1);
  hb::app::testing::FakePermissionChecks checks;
  bool all = false;
  for (int i = 1; i < argc; ++i) all = all || std::strcmp(argv[i], "--all") == 0;
  checks.setAll(all ? false : true);
  checks.set(checks.mic, false, "no sound server answered");
  checks.set(checks.ln, false, "no multicast-capable interface is up");
  hb::app::testing::RecordingGrantActions actions;
  hb::app::Permissions permissions(checks, actions, loop, worker);
  permissions.current();
  hb::app::PermissionsAlertModel model(permissions, loop, hb::app::Paster::kShiftInsert, [] {});
  hb::app::qt::PermissionsAlertWindow window(model);
  window.show();
  return QApplication::exec();
}
