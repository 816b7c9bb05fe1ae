/*
 * Tests Permissions, which reports four capabilities (microphone, input monitoring, accessibility,
 * local network) from injected checks, and the alert view model built on it. Input monitoring and
 * accessibility are quick checks that run inside the read. Microphone and local network are slow:
 * they are queued on a worker executor, and their answers are applied only when the main loop
 * runs. A capability that held rests for a minute between checks, while a missing one is checked
 * again at each read; an offline local network is neither granted nor missing. grant() opens
 * settings or posts an explanation, and PermissionsAlertModel polls once a second while shown and
 * hands back when nothing is missing.
 */
#include "app/core/shell/permissions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/core/ui/permissions_alert_model.h"
#include "app/testing/fake_permissions.h"
#include "testing/fake_main_loop.h"

namespace hb::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Fakes stand in for the system checks, the grant actions, the main loop and the worker thread, so
// a test controls exactly when each queued piece of work runs.
class PermissionsTest : public ::testing::Test {
 protected:
  // Lets every started slow check answer and delivers the answers.
  void settle() {
    // The order is needed: current() queues the slow checks, runAll() runs them on the worker, and
    // runPending() applies their answers on the loop. Without the last step the answers are never
    // taken.
    perms_->current();
    worker_.runAll();
    loop_.runPending();
  }
  std::vector<std::string> rowIds(const PermissionsAlertModel& m) {
    std::vector<std::string> ids;
    for (const auto& row : m.missing()) ids.push_back(row.id);
    return ids;
  }

  testing::FakePermissionChecks checks_;
  testing::RecordingGrantActions actions_;
  hb::testing::FakeMainLoop loop_;
  hb::testing::ManualExecutor worker_;
  // Declared after the fakes, so it is built after them and destroyed first. It is a unique_ptr so
  // a test can destroy it while its work is still queued.
  std::unique_ptr<Permissions> perms_ = std::make_unique<Permissions>(checks_, actions_, loop_, worker_);
};

TEST(PermissionStatus, EqualityAndAllGrantedLookAtEveryField) {
  // The fields are, in order, microphone, input monitoring, accessibility and local network; each
  // loop turn clears exactly one of them.
  const PermissionStatus all{true, true, true, true};
  EXPECT_TRUE(all.allGranted());
  for (Permission p : kAllPermissions) {
    PermissionStatus s = all;
    s.set(p, false);
    EXPECT_FALSE(s.allGranted()) << permissionLabel(p);
    EXPECT_NE(s, all) << permissionLabel(p);
    EXPECT_FALSE(s.granted(p));
    for (Permission q : kAllPermissions) {
      if (q != p) {
        EXPECT_TRUE(s.granted(q)) << permissionLabel(q);
      }
    }
  }
}

// Offline counts as neither granted nor missing; any other capability still
// does, and a stale offline flag under a granted network means nothing.
TEST(PermissionStatus, AnOfflineLocalNetworkIsNotMissing) {
  // Inputs are the microphone, the local network and the offline flag; the rest are the expected
  // missing, offline and noneMissing answers. For example, a granted microphone with the network
  // down and offline set reads as offline, not missing, and noneMissing is true.
  struct Case {
    bool microphone, localNetwork, offline;
    bool missingNetwork, offlineNetwork, noneMissing;
  };
  const Case cases[] = {
      {true, true, false, false, false, true},  {true, false, false, true, false, false},
      {true, false, true, false, true, true},   {true, true, true, false, false, true},
      {false, false, true, false, true, false},
  };
  for (const Case& c : cases) {
    // The fifth field is the offline flag; input monitoring and accessibility are held granted.
    PermissionStatus s{c.microphone, true, true, c.localNetwork, c.offline};
    const std::string name = ::testing::PrintToString(std::vector<bool>{c.microphone, c.localNetwork, c.offline});
    EXPECT_EQ(s.missing(Permission::localNetwork), c.missingNetwork) << name;
    EXPECT_EQ(s.offline(Permission::localNetwork), c.offlineNetwork) << name;
    EXPECT_EQ(s.noneMissing(), c.noneMissing) << name;
    // Only the local network can read as offline; the microphone is still missing whatever the
    // offline flag says.
    EXPECT_EQ(s.missing(Permission::microphone), !c.microphone) << name;
    for (Permission p : {Permission::microphone, Permission::inputMonitoring, Permission::accessibility}) {
      EXPECT_FALSE(s.offline(p)) << name;
    }
  }
}

// The log line the desktop tests wait for: an offline local network is named
// as offline, never listed among the missing capabilities.
TEST(PermissionStatus, DescribeNamesOfflineApartFromMissing) {
  struct Case {
    PermissionStatus status;
    std::string_view line;
  };
  // Missing names follow field order and are joined by commas. The offline part follows after a
  // semicolon, and a granted network ignores its offline flag.
  const Case cases[] = {
      {{true, true, true, true, false}, "all"},
      {{true, true, true, true, true}, "all"},
      {{true, true, true, false, true}, "offline Local Network"},
      {{true, true, true, false, false}, "missing Local Network"},
      {{false, true, false, false, true}, "missing Microphone,Accessibility; offline Local Network"},
      {{false, false, false, false, false}, "missing Microphone,Input Monitoring,Accessibility,Local Network"},
  };
  for (const Case& c : cases) EXPECT_EQ(describePermissions(c.status), c.line);
}

TEST_F(PermissionsTest, SlowChecksRunOnTheWorkerAndAreNeverStartedTwice) {
  checks_.setAll(true);
  // Quick checks answer inside current(); slow ones read missing until their
  // answer has come back to the loop.
  PermissionStatus s = perms_->current();
  // The quick checks answered inside the call; the two slow ones are queued but not run, so they
  // read missing.
  EXPECT_EQ(s, (PermissionStatus{false, true, true, false}));
  EXPECT_EQ(worker_.pending(), 2u);
  EXPECT_EQ(checks_.micCalls, 0);
  perms_->current();
  perms_->requestMissing(PermissionStatus{});
  // Both further reads asked for the slow checks again; the queue still holds only the first two.
  EXPECT_EQ(worker_.pending(), 2u) << "a check in flight was started again";
  EXPECT_EQ(perms_->last(Permission::microphone).reason, "not checked yet");

  worker_.runAll();
  EXPECT_EQ(checks_.micCalls, 1);
  EXPECT_EQ(checks_.lnCalls, 1);
  // The worker has answered, but nothing changes until the loop delivers the answer.
  EXPECT_FALSE(perms_->current().microphone) << "the answer is only taken on the loop";
  loop_.runPending();
  EXPECT_TRUE(perms_->current().allGranted());
  EXPECT_EQ(perms_->last(Permission::localNetwork), (CheckResult{true, "works"}));
}

TEST_F(PermissionsTest, PresentCapabilitiesRestMissingOnesAreCheckedAtEveryRead) {
  checks_.setAll(true);
  checks_.set(checks_.ln, false, "no multicast interface is up");
  settle();
  // At this read the local network, still missing, was queued again, while the microphone that
  // held was not.
  ASSERT_EQ(perms_->current(), (PermissionStatus{true, true, true, false}));
  // The missing one went out again at that read; the present one rests.
  EXPECT_EQ(worker_.pending(), 1u);
  worker_.runAll();
  loop_.runPending();
  EXPECT_EQ(checks_.lnCalls, 2);
  EXPECT_EQ(checks_.micCalls, 1);

  // A granted slow capability rests for a minute: nothing runs at 59 s, and the recheck goes out
  // once a full minute has passed.
  loop_.advance(59s);
  perms_->current();
  worker_.runAll();
  EXPECT_EQ(checks_.micCalls, 1);
  loop_.advance(1s);
  checks_.set(checks_.mic, false, "no sound server answered");
  perms_->current();
  worker_.runAll();
  loop_.runPending();
  // A microphone that worked is looked for, not recorded from (no indicator).
  EXPECT_EQ(checks_.micCalls, 1);
  // A granted microphone is rechecked by looking for a sound source, not by recording, so micCalls
  // stays 1.
  EXPECT_EQ(checks_.micSourceCalls, 1);
  EXPECT_FALSE(perms_->current().microphone) << "a revoked microphone is seen at the recheck";
  EXPECT_EQ(perms_->last(Permission::microphone).reason, "no sound server answered");
  // Missing now: the next reads record again, to see it come back.
  worker_.runAll();
  loop_.runPending();
  // Now that it is missing, the recheck records again, taking micCalls to 2.
  EXPECT_EQ(checks_.micCalls, 2);
}

TEST_F(PermissionsTest, AnswersAfterDestructionAreDropped) {
  perms_->current();
  perms_.reset();
  worker_.runAll();
  loop_.runPending();
  // A check queued before destruction must not run once its owner is gone.
  EXPECT_EQ(checks_.micCalls, 0) << "a check queued for a gone owner still ran";
}

TEST_F(PermissionsTest, RequestMissingChecksOnlyWhatIsMissing) {
  checks_.setAll(true);
  settle();
  const int imBefore = checks_.imCalls;
  // Nothing is missing here, so nothing is queued, checked, looked up or explained.
  perms_->requestMissing(PermissionStatus{true, true, true, true});
  EXPECT_EQ(worker_.pending(), 0u);
  EXPECT_EQ(checks_.imCalls, imBefore);
  EXPECT_THAT(actions_.lookedUp, IsEmpty());
  EXPECT_THAT(actions_.explained, IsEmpty());

  // Only the microphone and input monitoring are passed as missing: the microphone is checked
  // again, the local network is not.
  perms_->requestMissing(PermissionStatus{false, false, true, true});
  worker_.runAll();
  EXPECT_EQ(checks_.micCalls, 2);
  EXPECT_EQ(checks_.lnCalls, 1);
  EXPECT_THAT(actions_.opened, IsEmpty());
}

TEST_F(PermissionsTest, WhenSettledWaitsForEveryFirstAnswer) {
  int fired = 0;
  perms_->whenSettled([&] { ++fired; });
  // Waiting by itself starts both slow checks.
  EXPECT_EQ(worker_.pending(), 2u) << "waiting must start the checks";
  loop_.runPending();
  EXPECT_EQ(fired, 0);
  worker_.runAll();
  loop_.runPending();
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(perms_->settled());
  perms_->whenSettled([&] { ++fired; });
  // Even when everything is already settled, the callback is posted to the loop, never run inside
  // whenSettled.
  EXPECT_EQ(fired, 1) << "runs posted, never inside the call";
  loop_.runPending();
  EXPECT_EQ(fired, 2);
}

// For each case, `installed` is what the settings lookup finds and `refuse` is an error for
// opening. `opened` holds the command lines expected, and `explains` says whether an explanation
// must appear. The first case lists two installed tools, but only the first one in the lookup
// order is opened, with an argument. The explanation appears when nothing is found or opening
// fails, and it carries the check's reason and the group hint.
TEST_F(PermissionsTest, MicrophoneGrantOpensTheFirstSoundSettingsFound) {
  checks_.set(checks_.mic, false, "no sound server answered");
  settle();
  struct Case {
    std::map<std::string, std::string> installed;
    std::optional<std::string> refuse;
    std::vector<std::vector<std::string>> opened;
    bool explains;
  };
  const std::vector<Case> cases{
      {{{"gnome-control-center", "/usr/bin/gnome-control-center"}, {"systemsettings", "/usr/bin/systemsettings"}},
       std::nullopt,
       {{"/usr/bin/gnome-control-center", "sound"}},
       false},
      {{{"pavucontrol", "/opt/pv/pavucontrol"}}, std::nullopt, {{"/opt/pv/pavucontrol"}}, false},
      {{}, std::nullopt, {}, true},
      {{{"pavucontrol", "/usr/bin/pavucontrol"}}, "exec failed", {{"/usr/bin/pavucontrol"}}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    testing::RecordingGrantActions actions;
    actions.installed = cases[i].installed;
    actions.refuseOpen = cases[i].refuse;
    // A fresh Permissions per case, with its own recording actions, sharing the fakes and the
    // failed microphone check.
    Permissions perms(checks_, actions, loop_, worker_);
    perms.current();
    worker_.runAll();
    loop_.runPending();
    perms.grant(Permission::microphone);
    EXPECT_EQ(actions.opened, cases[i].opened) << "case " << i;
    ASSERT_EQ(actions.explained.size(), cases[i].explains ? 1u : 0u) << "case " << i;
    if (cases[i].explains) {
      EXPECT_EQ(actions.explained[0].title, "Microphone");
      EXPECT_THAT(actions.explained[0].text, HasSubstr("no sound server answered"));
      EXPECT_THAT(actions.explained[0].text, HasSubstr("\"audio\" group"));
      if (cases[i].refuse) {
        EXPECT_THAT(actions.explained[0].text, HasSubstr("exec failed"));
      }
    }
  }
}

// The explanation names what to fix in the session at hand: the X server's
// extensions on X11, the portal or the compositor binding to enable on
// Wayland (whose backends are in use, never "not used yet").
TEST_F(PermissionsTest, OtherGrantsExplainTheReasonAndWhatToEnableInTheSession) {
  actions_.installed = {{"pavucontrol", "/usr/bin/pavucontrol"}};
  struct Case {
    bool wayland;
    Permission p;
    std::string reason;
    std::vector<std::string> says;
    std::vector<std::string> never;
  };
  const std::vector<Case> cases{
      {false,
       Permission::inputMonitoring,
       "the X server has no XInput 2.1",
       {"HushBeacon cannot hear its hotkey: the X server has no XInput 2.1.", "XInput 2 extension"},
       {"Wayland", "not use"}},
      {false,
       Permission::accessibility,
       "the X server has no XTest extension",
       {"HushBeacon cannot paste: the X server has no XTest extension.", "XTEST"},
       {"Wayland", "not use"}},
      {false,
       Permission::localNetwork,
       "join 224.0.0.251 on eth0: Operation not permitted",
       {"cannot look for servers: join 224.0.0.251", "5353/udp"},
       {}},
      {true,
       Permission::inputMonitoring,
       "neither a GlobalShortcuts portal nor the hotkey socket is available",
       {"GlobalShortcuts", "hushbeacon-hotkey press", "hushbeacon-hotkey release", "hushbeacon-hotkey toggle",
        "$XDG_RUNTIME_DIR/hushbeacon/"},
       {"not use", "XInput", "X server"}},
      {true,
       Permission::accessibility,
       "this desktop offers no virtual keyboard and no RemoteDesktop portal",
       {"compositor's virtual keyboard", "RemoteDesktop portal", "sway", "GNOME or KDE"},
       {"not use", "XTest", "X server"}},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.wayland ? "wayland " : "x11 ") + std::string(permissionLabel(c.p));
    checks_.setAll(true);
    // Fails only the check matching the permission; the local network is the remaining choice.
    checks_.set(c.p == Permission::inputMonitoring ? checks_.im
                : c.p == Permission::accessibility ? checks_.ax
                                                   : checks_.ln,
                false, c.reason);
    testing::RecordingGrantActions actions;
    Permissions::Options options;
    // Selects which session's instructions the explanation gives.
    options.wayland = c.wayland;
    Permissions perms(checks_, actions, loop_, worker_, options);
    perms.current();
    worker_.runAll();
    loop_.runPending();
    perms.grant(c.p);
    ASSERT_EQ(actions.explained.size(), 1u) << name;
    EXPECT_EQ(actions.explained[0].title, permissionLabel(c.p));
    for (const auto& n : c.says) EXPECT_THAT(actions.explained[0].text, HasSubstr(n)) << name;
    for (const auto& n : c.never) EXPECT_THAT(actions.explained[0].text, Not(HasSubstr(n))) << name;
    // These grants only explain: no settings are looked up or opened.
    EXPECT_THAT(actions.lookedUp, IsEmpty()) << name;
    EXPECT_THAT(actions.opened, IsEmpty()) << name;
  }
}

// The idle client reads the capabilities every 3 s (refreshDue): a quick
// check that held rests like a slow one (each is a new X connection), a
// missing one is checked at every read, and known() checks nothing at all.
// current(), for a window the user looks at, still checks the quick ones.
TEST_F(PermissionsTest, QuickChecksThatHeldRestBetweenDueReadsAndKnownChecksNothing) {
  checks_.setAll(true);
  settle();
  const int im = checks_.imCalls, ax = checks_.axCalls, ln = checks_.lnCalls, mic = checks_.micCalls;
  // 19 reads 3 s apart span 57 s, each with 25 known() calls; none of them checks a capability
  // that held.
  for (int read = 0; read < 19; ++read) {
    loop_.advance(3s);
    EXPECT_TRUE(perms_->refreshDue().allGranted());
    for (int frame = 0; frame < 25; ++frame) EXPECT_TRUE(perms_->known().allGranted());
  }
  worker_.runAll();
  EXPECT_EQ(checks_.imCalls, im);
  EXPECT_EQ(checks_.axCalls, ax);
  EXPECT_EQ(checks_.lnCalls, ln);
  // The microphone can be checked by recording or by looking for a source; neither ran.
  EXPECT_EQ(checks_.micCalls + checks_.micSourceCalls, mic);
  // At 60 s the quick checks come due, and each runs once.
  loop_.advance(3s);  // a minute since they were checked: due again
  perms_->refreshDue();
  EXPECT_EQ(checks_.imCalls, im + 1);
  EXPECT_EQ(checks_.axCalls, ax + 1);

  checks_.set(checks_.ax, false, "the X server has no XTest extension");
  EXPECT_FALSE(perms_->current().accessibility) << "current() checks the quick ones whether due or not";
  EXPECT_FALSE(perms_->known().accessibility);
  checks_.set(checks_.ax, true);
  EXPECT_TRUE(perms_->refreshDue().accessibility) << "a missing quick check is repeated at the next read";
  // The quick checks ran once at the due read, once in current(), and then accessibility once more
  // in refreshDue(), because it was missing. Input monitoring held since current(), so it rested.
  EXPECT_EQ(checks_.axCalls, ax + 3);
  EXPECT_EQ(checks_.imCalls, im + 2);
}

// No network is up: not granted, yet nothing the user could grant. It is
// looked for at every read (to see the network come back), asked for by no
// alert row, and a refusal (a firewall) is still missing.
TEST_F(PermissionsTest, OfflineLocalNetworkIsNoMissingPermission) {
  checks_.setAll(true);
  checks_.setOffline(checks_.ln, "no network interface is up with multicast and an IPv4 address");
  settle();
  const PermissionStatus s = perms_->current();
  EXPECT_FALSE(s.localNetwork);
  EXPECT_TRUE(s.offline(Permission::localNetwork));
  EXPECT_TRUE(s.noneMissing());
  EXPECT_EQ(perms_->known(), s);
  // Offline is looked for again at each read, so its check is already queued.
  EXPECT_EQ(worker_.pending(), 1u) << "an offline network must be looked for again at the next read";

  int handedBack = 0;
  // The paste method only changes the accessibility row's text. The callback is the hand-back that
  // fires once nothing is missing.
  PermissionsAlertModel model(*perms_, loop_, Paster::kShiftInsert, [&] { ++handedBack; });
  EXPECT_THAT(model.missing(), IsEmpty());
  model.shown();
  loop_.advance(1s);
  // With no rows, the first poll tick, 1 s after shown(), hands back.
  EXPECT_EQ(handedBack, 1);

  perms_->grant(Permission::localNetwork);
  ASSERT_EQ(actions_.explained.size(), 1u);
  // The grant explains that the machine is offline instead of asking for a permission.
  EXPECT_THAT(actions_.explained[0].text, HasSubstr("This computer is offline: no network interface is up"));

  // A refusal while network interfaces are up is a real missing permission, so the row appears at
  // the next tick and the hand-back does not fire again.
  checks_.set(checks_.ln, false, "send a query to 224.0.0.251:5353 on eth0: Operation not permitted");
  worker_.runAll();
  loop_.advance(1s);
  EXPECT_THAT(rowIds(model), ElementsAre("ln"));
  EXPECT_FALSE(model.status().noneMissing());
  EXPECT_EQ(handedBack, 1);
}

// --- the alert's view model ---

TEST_F(PermissionsTest, AlertRowsTextsAndOrder) {
  settle();
  PermissionsAlertModel model(*perms_, loop_, Paster::kShiftInsert, [] {});
  // With nothing granted there are four rows in a fixed order; each row gives an id, label, blurb
  // and accessible name for its button.
  ASSERT_EQ(model.missing().size(), 4u);
  const std::vector<std::vector<std::string>> want{
      {"mic", "Microphone", "Capture your voice for transcription.", "Grant Microphone"},
      {"im", "Input Monitoring", "Hear the global dictation hotkey.", "Grant Input Monitoring"},
      {"ax", "Accessibility", "Synthesize Shift+Insert to paste the transcript.", "Grant Accessibility"},
      {"ln", "Local Network", "Discover transcription servers on your LAN.", "Grant Local Network"},
  };
  for (std::size_t i = 0; i < want.size(); ++i) {
    const MissingPerm& row = model.missing()[i];
    EXPECT_EQ((std::vector<std::string>{row.id, row.label, row.blurb, row.grantAccessibleName}), want[i]);
  }
  PermissionsAlertModel ctrlV(*perms_, loop_, Paster::kControlV, [] {});
  // The accessibility blurb names the chord of the selected paste method.
  EXPECT_EQ(ctrlV.missing()[2].blurb, "Synthesize Ctrl+V to paste the transcript.");
}

TEST_F(PermissionsTest, AlertWithAllGrantedShowsNoRowsAndHandsBackOneTickLater) {
  checks_.setAll(true);
  settle();
  int allGranted = 0;
  PermissionsAlertModel model(*perms_, loop_, Paster::kShiftInsert, [&] { ++allGranted; });
  EXPECT_THAT(model.missing(), IsEmpty());
  model.shown();
  // The hand-back waits for the first poll tick, a full second after shown(), and not before.
  loop_.advance(999ms);
  EXPECT_EQ(allGranted, 0);
  loop_.advance(1ms);
  EXPECT_EQ(allGranted, 1);
}

TEST_F(PermissionsTest, AlertOnlyLocalNetworkMissingGrantExplainsThatAlone) {
  checks_.setAll(true);
  checks_.set(checks_.ln, false, "no multicast-capable interface is up");
  settle();
  PermissionsAlertModel model(*perms_, loop_, Paster::kShiftInsert, [] {});
  ASSERT_THAT(rowIds(model), ElementsAre("ln"));
  EXPECT_EQ(model.missing()[0].label, "Local Network");
  const int micBefore = checks_.micCalls;
  // The row's action grants this capability only; with no sound tool involved it just explains.
  model.missing()[0].action();
  ASSERT_EQ(actions_.explained.size(), 1u);
  EXPECT_EQ(actions_.explained[0].title, "Local Network");
  EXPECT_THAT(actions_.lookedUp, IsEmpty());
  EXPECT_THAT(actions_.opened, IsEmpty());
  worker_.runAll();
  EXPECT_EQ(checks_.micCalls, micBefore) << "Grant must not check anything else";
}

TEST_F(PermissionsTest, AlertDropsRowsGrantedWhileOpenWithinATickAndKeepsOrder) {
  settle();
  int changes = 0, allGranted = 0;
  PermissionsAlertModel model(*perms_, loop_, Paster::kShiftInsert, [&] { ++allGranted; });
  model.setOnChange([&] { ++changes; });
  model.shown();
  loop_.advance(1s);
  // onChange fires only when the rows actually change, not at every tick.
  EXPECT_EQ(changes, 0) << "rows rebuilt without a change";

  checks_.set(checks_.ax, true);
  // Accessibility is a quick check, so the next tick sees it granted and drops its row.
  loop_.advance(1s);
  EXPECT_THAT(rowIds(model), ElementsAre("mic", "im", "ln"));
  EXPECT_EQ(changes, 1);

  // A slow capability: its check went out at the last tick; once its answer
  // is back the next tick drops the row.
  checks_.set(checks_.mic, true);
  worker_.runAll();
  loop_.advance(1s);
  EXPECT_THAT(rowIds(model), ElementsAre("im", "ln"));
  EXPECT_EQ(changes, 2);

  checks_.set(checks_.im, true);
  checks_.set(checks_.ln, true);
  worker_.runAll();
  loop_.advance(1s);
  EXPECT_THAT(model.missing(), IsEmpty());
  // The hand-back fires once, when the last rows go.
  EXPECT_EQ(allGranted, 1);
}

TEST_F(PermissionsTest, AlertHiddenStopsThePollAndShownRestartsIt) {
  checks_.setAll(true);
  settle();
  int allGranted = 0;
  PermissionsAlertModel model(*perms_, loop_, Paster::kShiftInsert, [&] { ++allGranted; });
  model.shown();
  model.shown();  // a second appearance replaces the timer, never adds one
  // Repeated shown() calls leave exactly one poll timer.
  EXPECT_EQ(loop_.pendingTimers(), 1u);
  model.hidden();
  EXPECT_FALSE(model.polling());
  EXPECT_EQ(loop_.pendingTimers(), 0u);
  const int imBefore = checks_.imCalls;
  // While hidden nothing is polled or checked and nothing is handed back; shown() resumes the
  // poll.
  loop_.advance(5s);
  EXPECT_EQ(allGranted, 0);
  EXPECT_EQ(checks_.imCalls, imBefore);
  model.shown();
  loop_.advance(1s);
  EXPECT_EQ(allGranted, 1);
}

TEST_F(PermissionsTest, AlertCreatorMayDestroyTheModelWhenAllAreGranted) {
  checks_.setAll(true);
  settle();
  std::unique_ptr<PermissionsAlertModel> model;
  int calls = 0;
  // The hand-back destroys the model from inside its own tick. The model must survive this, and
  // must leave no timer behind.
  model = std::make_unique<PermissionsAlertModel>(*perms_, loop_, Paster::kShiftInsert, [&] {
    ++calls;
    model.reset();
  });
  model->shown();
  loop_.advance(3s);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(loop_.pendingTimers(), 0u);
}

}  // namespace
}  // namespace hb::app
