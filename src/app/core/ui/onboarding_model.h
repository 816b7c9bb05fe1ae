// OnboardingModel: the first-run wizard's state and decisions, for the view
// that draws it.
//
// Five steps: welcome, the server picker, the four permissions, the two
// hotkeys, and the finishing step that waits until the chosen server can
// transcribe. The step starts at the saved `onboardingStep` (clamped to
// 0..4) and every move saves the new one, so quitting half-way resumes at the
// same step. Only Finish sets `onboardingComplete`; closing the window does
// not.
//
// While the wizard is shown (appear() .. disappear()) it polls the
// permissions every second and keeps the network search running. While the
// finishing step is shown it reads the local server's measured speed every
// second and runs the readiness probe loop: probe, then 1.5 s after the
// probe's answer probe again, until the answer is `deferred` or `ready`.
// Network checks run on the worker Executor and post their answer back; an
// answer that arrives after the step was left (or probed afresh) is dropped.
//
// Threading: main loop only. Ownership: create() hands out the one owner (the
// window); every timer and posted task holds it weakly. AppState, the loop,
// the worker and Permissions must outlive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/dictation/paster.h"
#include "app/core/shell/app_state.h"
#include "app/core/shell/permissions.h"
#include "app/core/ui/server_picker_model.h"
#include "base/main_loop.h"

namespace hb::app {

// Where the finishing step stands.
struct DoneReadiness {
  enum class Case { connecting, failed, checking, deferred, downloading, awaitingApproval, ready };
  Case kase = Case::checking;
  std::string message;  // connecting and failed only

  static DoneReadiness connecting(std::string m) { return {Case::connecting, std::move(m)}; }
  static DoneReadiness failed(std::string m) { return {Case::failed, std::move(m)}; }
  static DoneReadiness checking() { return {Case::checking, {}}; }
  static DoneReadiness deferred() { return {Case::deferred, {}}; }
  static DoneReadiness downloading() { return {Case::downloading, {}}; }
  static DoneReadiness awaitingApproval() { return {Case::awaitingApproval, {}}; }
  static DoneReadiness ready() { return {Case::ready, {}}; }

  // The probe loop ends at these, and Finish is enabled by them.
  bool final() const { return kase == Case::deferred || kase == Case::ready; }
  bool operator==(const DoneReadiness&) const = default;
};

// "checking", "connecting(Starting…)", ... (for logs and test failures).
std::string describe(const DoneReadiness& r);

class OnboardingModel : public std::enable_shared_from_this<OnboardingModel> {
 public:
  struct Env {
    AppState& appState;
    MainLoop& loop;
    Executor& worker;  // runs the blocking server checks
    Permissions& permissions;
    Paster::Chord pasteChord = Paster::kShiftInsert;  // named in the accessibility row
    // Called after Finish has been saved (the shell closes the window).
    std::function<void()> onFinish;
    // "Open Settings" of the approval view; absent: the button is not shown.
    std::function<void()> openApproval;
  };

  enum Step { kWelcome = 0, kServer = 1, kPermissions = 2, kHotkeys = 3, kFinish = 4 };
  static constexpr int kTotalSteps = 5;
  static constexpr std::chrono::milliseconds kPermPoll{1000};
  static constexpr std::chrono::milliseconds kRTFPoll{1000};
  static constexpr std::chrono::milliseconds kProbePause{1500};
  static constexpr std::chrono::milliseconds kLocalTimeout{2000};
  static constexpr std::chrono::milliseconds kRemoteTimeout{3000};
  static constexpr double kSlowThreshold = 1.5;

  // Texts.
  static constexpr const char* kWindowTitle = "Welcome to HushBeacon";
  static constexpr int kWidth = 620;
  static constexpr int kHeight = 500;
  static constexpr const char* kWelcomeSymbol = "bubble.left";
  static constexpr const char* kWelcomeTitle = "Welcome to HushBeacon";
  static constexpr const char* kWelcomeBody =
      "Dictate with a global hotkey, transcribed on this computer or by a server on your LAN.";
  static constexpr const char* kPermissionsTitle = "Grant permissions";
  static constexpr const char* kGrant = "Grant";
  static constexpr const char* kGrantedSymbol = "checkmark.circle.fill";
  static constexpr const char* kMissingSymbol = "circle";
  // An offline local network: nothing to grant, nothing held back.
  static constexpr const char* kOfflineSymbol = "network";
  static constexpr const char* kOfflineHint = "Offline now: servers on your LAN are found once a network is up.";
  static constexpr const char* kHotkeysTitle = "Pick your hotkeys";
  static constexpr const char* kHotkeysBody =
      "Click a field and press the combination you want. You can change these later in Preferences.";
  static constexpr const char* kHoldTitle = "Hold to dictate";
  static constexpr const char* kHoldSubtitle = "Records while held, transcribes on release.";
  static constexpr const char* kToggleTitle = "Press to toggle";
  static constexpr const char* kToggleSubtitle = "Press once to start, again to stop. Optional.";
  static constexpr const char* kHotkeyPlaceholder = "Click to set";
  static constexpr const char* kBack = "Back";
  static constexpr const char* kNext = "Next";
  static constexpr const char* kFinishButton = "Finish";

  static constexpr const char* kChecking = "Checking\u2026";
  static constexpr const char* kStarting = "Starting transcription server\u2026";
  static constexpr const char* kWaitingSymbol = "arrow.down.circle";
  static constexpr const char* kWaitingTitle = "Almost there\u2026";
  static constexpr const char* kWaitingBody = "Downloading the transcription model. This only happens once.";
  static constexpr const char* kApprovalSymbol = "gearshape";
  static constexpr const char* kApprovalTitle = "Approve the server";
  static constexpr const char* kApprovalBody =
      "HushBeacon Server needs your approval before it can run on this computer. Approve it and we'll pick up "
      "from there.";
  static constexpr const char* kOpenSettings = "Open Settings";
  static constexpr const char* kFailedSymbol = "exclamationmark.triangle.fill";
  static constexpr const char* kFailedTitle = "Can't reach the server";
  static constexpr const char* kFailedHint = "Press Back to pick a different server.";
  static constexpr const char* kDeferredSymbol = "clock.arrow.circlepath";
  static constexpr const char* kDeferredTitle = "Come back when you're ready";
  static constexpr const char* kDeferredBody =
      "You skipped the server setup. Click the HushBeacon icon in your panel's tray and choose Preferences \u2192 "
      "Server to finish setting up.";
  static constexpr const char* kReadySymbol = "checkmark.circle.fill";
  static constexpr const char* kReadyTitle = "You're all set!";
  static constexpr const char* kTryItPlaceholder = "Your transcribed words will appear here.";

  static std::shared_ptr<OnboardingModel> create(Env env);
  ~OnboardingModel();
  OnboardingModel(const OnboardingModel&) = delete;
  OnboardingModel& operator=(const OnboardingModel&) = delete;

  // The window came on screen / went away (closing it does not finish).
  void appear();
  void disappear();
  bool shown() const { return shown_; }

  // Navigation.
  int step() const { return step_; }
  static int clampStep(std::int64_t saved);
  // Step 1 shows the picker's own footer instead of Back and Next.
  bool usesPickerFooter() const { return step_ == kServer; }
  bool showsBack() const { return step_ >= 1; }
  const char* forwardTitle() const { return step_ == kTotalSteps - 1 ? kFinishButton : kNext; }
  bool canAdvance() const;
  // Next, or Finish on the last step (ignored while !canAdvance()).
  void forward();
  void back();

  const std::shared_ptr<ServerPickerModel>& serverModel() const { return serverModel_; }
  AppState& appState() { return env_.appState; }
  MainLoop& loop() { return env_.loop; }

  // Permissions step.
  struct PermissionRow {
    Permission permission;
    std::string label;
    std::string hint;
    bool granted = false;
    // Not granted, but nothing the user can grant (no network is up): no
    // "Grant" button, and Next is not held back by it.
    bool offline = false;
    std::string symbol;  // kGrantedSymbol, kMissingSymbol or kOfflineSymbol
  };
  const PermissionStatus& permissionStatus() const { return permissionStatus_; }
  std::vector<PermissionRow> permissionRows() const;
  // The microphone row's hint, which names the microphone a recording uses
  // ("Capture your voice from USB Headset.").
  std::string microphoneHint() const;
  void grant(Permission p) { env_.permissions.grant(p); }
  bool permissionPolling() const { return permTimer_.has_value(); }

  // Hotkey step: the two fields' texts, loaded from the configuration when
  // the step shows; each change is saved at once.
  const std::string& holdSpec() const { return holdSpec_; }
  const std::string& toggleSpec() const { return toggleSpec_; }
  void setHoldSpec(const std::string& spec);
  void setToggleSpec(const std::string& spec);

  // Finishing step.
  const DoneReadiness& readiness() const { return readiness_; }
  const std::optional<double>& measuredRTF() const { return measuredRTF_; }
  bool probing() const { return probeRunning_; }
  bool rtfPolling() const { return rtfTimer_.has_value(); }
  // What the step would show now, by the configured server (one probe;
  // `done` gets the answer on the main loop, at once when no check is needed).
  void computeReadiness(std::function<void(DoneReadiness)> done);
  // "hold ⌃+⌥+Space", "press ⌃+⇧+F13" or "press your hotkey".
  std::string invocationHint() const;
  std::string tryItPrompt() const;
  std::optional<std::string> slowNote() const;
  bool offersOpenSettings() const { return static_cast<bool>(env_.openApproval); }
  void openSettings() {
    if (env_.openApproval) env_.openApproval();
  }
  // The try-it box's text is the view's: the step never writes it.

  // The download progress under the waiting view.
  struct DownloadProgress {
    enum class Kind { text, bar, busy, error };
    Kind kind = Kind::text;
    std::string text;     // text and error; for bar the percentage ("" when unknown)
    double fraction = 0;  // bar
  };
  DownloadProgress downloadProgress() const;

  // Called after every change of what the window shows.
  std::function<void()> onChange;

 private:
  explicit OnboardingModel(Env env);
  void setStep(int next);
  void changed();
  void pollPermissions();
  void finishAppeared();
  void finishDisappeared();
  void probeOnce();
  void resolveLater(std::string url, std::chrono::milliseconds timeout, DoneReadiness otherwise,
                    std::function<void(DoneReadiness)> done);
  void checkCommit();
  void loadHotkeys();

  Env env_;
  std::shared_ptr<ServerPickerModel> serverModel_;
  ServerPickerModel::ObserverId pickerObserver_ = 0;
  ModelDownloader::ObserverId downloadObserver_ = 0;
  std::int64_t seenCommit_ = 0;
  bool commitCheckQueued_ = false;
  int step_ = 0;
  bool shown_ = false;
  PermissionStatus permissionStatus_;
  std::optional<TimerId> permTimer_;
  std::string holdSpec_;
  std::string toggleSpec_;
  DoneReadiness readiness_;
  std::optional<double> measuredRTF_;
  std::optional<TimerId> rtfTimer_;
  std::optional<TimerId> probeTimer_;
  bool probeRunning_ = false;
  std::uint64_t probeGeneration_ = 0;
  std::optional<MicrophoneChoice::ObserverId> micObserver_;
};

}  // namespace hb::app
