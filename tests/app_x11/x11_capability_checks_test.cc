// The X11 capability checks against the test's Xvfb servers: one with XInput 2
// and XTest, one started without XTest, and a display nobody serves.
#include "app/linux/x11/x11_capability_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "x11_test_support.h"

namespace hb::app {
namespace {

using ::testing::HasSubstr;

TEST(X11CapabilityChecks, Table) {
  // A display number no test starts a server on.
  const std::string nobody = ":7199";
  struct Case {
    X11CheckContext context;
    bool keyEvents;
    const char* keyEventsReason;
    bool injection;
    const char* injectionReason;
  };
  const std::vector<Case> cases{
      {{x11test::display(), false}, true, "raw key events of XInput 2.", true, "XTest 2."},
      {{x11test::bareDisplay(), false}, true, "raw key events", false, "has no XTest extension"},
      {{nobody, false}, false, "cannot open the X display :7199", false, "cannot open the X display :7199"},
      {{x11test::display(), true}, false, "Wayland session", false, "Wayland session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context.displayName + (c.context.waylandSession ? " (wayland)" : ""));
    const CheckResult events = checkX11KeyEvents(c.context);
    EXPECT_EQ(events.granted, c.keyEvents);
    EXPECT_THAT(events.reason, HasSubstr(c.keyEventsReason));
    const CheckResult inject = checkX11KeyInjection(c.context);
    EXPECT_EQ(inject.granted, c.injection);
    EXPECT_THAT(inject.reason, HasSubstr(c.injectionReason));
  }
}

}  // namespace
}  // namespace hb::app
