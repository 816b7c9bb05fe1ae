// Shows the permissions alert with the microphone and the local network
// missing (fake checks, nothing is really checked), until it is closed: the
// picture for docs/screenshots/permissions-alert.png.
#include <QApplication>

#include "app/core/permissions_alert_model.h"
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
  checks.setAll(true);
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
