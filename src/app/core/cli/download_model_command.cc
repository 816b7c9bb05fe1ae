/*
 * Implements `download-model`, together with the byte and progress-line formatting declared in
 * command_line.h. The command reads --url and --model and builds a ModelDownloader over the
 * environment's loop, background executor, transfer port and models folder. It then drives the
 * download by running the main loop for a bounded time. An observer feeds each downloading
 * snapshot to ProgressBar, which measures the rate with RateMeter, and it ends the loop run on any
 * other state except idle. After the run, the final snapshot's state selects the outcome: ready
 * installs the model and may restart the local server (status 0), paused gives 130, and failed or
 * unfinished gives 1.
 */
#include "app/core/cli/commands.h"

#include <algorithm>
#include <cmath>
#include <deque>

#include "app/core/local_server/model_catalog.h"
#include "app/core/local_server/model_downloader.h"
#include "base/strings.h"

namespace hb::app {
namespace {

// Longest a download may take before the command gives up (one transfer is
// bounded by two hours; a restart may follow it).
constexpr std::chrono::hours kLongestDownload{5};
// How often a terminal's progress bar is redrawn, and the window of the rate.
constexpr std::chrono::milliseconds kRedrawPeriod{200};
constexpr std::chrono::seconds kRateWindow{5};

// "0:08", "12:34", "1:02:03"; "--:--" beyond a hundred hours.
std::string clockText(double seconds) {
  // The negated comparison catches NaN as well as negative values. 8.4 s gives "0:08", and 3723 s
  // gives "1:02:03".
  if (!(seconds >= 0) || seconds > 100 * 3600.0) return "--:--";
  const long s = std::lround(seconds);
  if (s >= 3600) return strformat("%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
  return strformat("%ld:%02ld", s / 60, s % 60);
}

// Bytes per second over the last few seconds of samples.
class RateMeter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Drops samples more than kRateWindow older than the newest one, but never goes below two
  // samples, so a long gap between updates still leaves a span to measure.
  void add(TimePoint t, std::int64_t bytes) {
    samples_.emplace_back(t, bytes);
    while (samples_.size() > 2 && t - samples_.front().first > kRateWindow) samples_.pop_front();
  }
  // Divides the bytes gained by the time across the kept samples. 10 MB at t=0 and 60 MB at t=5 s
  // give 10 MB/s. Fewer than two samples, or a span of zero, give 0.
  double rate() const {
    if (samples_.size() < 2) return 0;
    const double dt = std::chrono::duration<double>(samples_.back().first - samples_.front().first).count();
    return dt > 0 ? static_cast<double>(samples_.back().second - samples_.front().second) / dt : 0;
  }

 private:
  std::deque<std::pair<TimePoint, std::int64_t>> samples_;
};

// Draws the download's progress on the error stream: in place on a
// terminal, at most every kRedrawPeriod; elsewhere one line per tenth.
class ProgressBar {
 public:
  ProgressBar(std::ostream& err, bool terminal) : err_(err), terminal_(terminal) {}
  // Every snapshot feeds the meter, even those not drawn, so the rate covers the skipped updates
  // as well.
  void update(const ModelDownloader::Snapshot& s, RateMeter::TimePoint now) {
    meter_.add(now, s.bytesWritten);
    if (terminal_) {
      // The first draw always happens; later ones come at most every kRedrawPeriod. "\r" returns
      // to the start of the line, and "\x1b[K" erases what a longer earlier line left behind.
      if (drawn_ && now - lastDraw_ < kRedrawPeriod) return;
      lastDraw_ = now;
      drawn_ = true;
      err_ << "\r" << downloadProgressLine(s.bytesWritten, s.totalBytes, meter_.rate()) << "\x1b[K" << std::flush;
      return;
    }
    // Off a terminal, nothing is printed while the fraction is unknown.
    if (!s.progress) return;
    // A fraction of 0.37 gives tenth 3, so one line is printed on reaching each new tenth. The
    // initial -1 lets a first snapshot at 0 print.
    const int tenth = static_cast<int>(*s.progress * 10);
    if (tenth <= lastTenth_) return;
    lastTenth_ = tenth;
    err_ << downloadProgressLine(s.bytesWritten, s.totalBytes, meter_.rate()) << "\n";
  }
  // Ends the bar's line before other text follows.
  void end() {
    // Only the terminal bar leaves its line open; the per-tenth lines already end in a newline.
    if (terminal_ && drawn_) err_ << "\n";
    drawn_ = false;
  }

 private:
  std::ostream& err_;
  bool terminal_;
  RateMeter meter_;
  bool drawn_ = false;
  RateMeter::TimePoint lastDraw_{};
  int lastTenth_ = -1;
};

}  // namespace

// The thresholds are powers of 1000. 999 gives "999 B", and 1,620,000,000 gives "1.62 GB".
std::string humanBytes(std::int64_t b) {
  if (b < 1000) return strformat("%lld B", static_cast<long long>(b));
  if (b < 1000 * 1000) return strformat("%.1f kB", static_cast<double>(b) / 1e3);
  if (b < 1000 * 1000 * 1000) return strformat("%.1f MB", static_cast<double>(b) / 1e6);
  return strformat("%.2f GB", static_cast<double>(b) / 1e9);
}

std::string downloadProgressLine(std::int64_t bytes, std::int64_t total, double bytesPerSecond) {
  std::string line;
  if (total > 0) {
    constexpr int kWidth = 20;
    // The fraction is clamped, so bytes beyond the total read as 100%. For example, 723.4 MB of
    // 1.62 GB is about 0.447, which prints as "44.7%" with 8 of the 20 cells filled.
    const double f = std::clamp(static_cast<double>(bytes) / static_cast<double>(total), 0.0, 1.0);
    const int filled = static_cast<int>(f * kWidth);
    line = strformat("%5.1f%% [", f * 100) + std::string(filled, '#') + std::string(kWidth - filled, '.') + "]  " +
           humanBytes(bytes) + " of " + humanBytes(total);
  } else {
    line = humanBytes(bytes);
  }
  if (bytesPerSecond > 0) {
    line += "  " + humanBytes(static_cast<std::int64_t>(bytesPerSecond)) + "/s";
    // The time left is shown only when the total is known and not yet reached. For example, 900 MB
    // remaining at 112.5 MB/s is 8 s, shown as "0:08 left".
    if (total > bytes) line += "  " + clockText(static_cast<double>(total - bytes) / bytesPerSecond) + " left";
  }
  return line;
}

namespace cli {
namespace {

// A registered local server that runs another model is restarted on the one
// just installed: the server reads the model only when it starts.
void restartOnNewModel(CommandLineEnv& env, const std::string& installed) {
  StateStore scratch("");
  // When no served model is known, or the server already serves the installed file, there is
  // nothing to restart.
  const auto served = noteServedModel(env.state != nullptr ? *env.state : scratch, env.endpointFilePath);
  if (!served || *served == installed) return;
  // Only an enabled service registration is restarted; otherwise the user is told to restart the
  // program.
  if (env.daemon == nullptr || env.daemon->status() != ServiceStatus::enabled) {
    env.err << "the local server still runs " << *served << "; it serves " << installed
            << " once it starts again (restart HushBeacon)\n";
    return;
  }
  // The restart is an unregister followed by a register. If the unregister fails, the register is
  // skipped and its error is reported.
  Status restarted = env.daemon->unregisterService();
  if (restarted.ok()) restarted = env.daemon->registerService();
  if (!restarted.ok()) {
    env.err << "couldn't restart the local server: " << restarted.error().message() << "\n";
    return;
  }
  env.err << "restarted the local server on " << installed << "\n";
}

}  // namespace

int downloadModelCommand(const std::vector<std::string>& args, CommandLineEnv& env) {
  std::optional<std::string> url, modelName;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // "--url" or "--model" as the last argument falls through to the "needs a value" usage error
    // below.
    if (a == "--url" && i + 1 < args.size()) {
      url = args[++i];
    } else if (startsWith(a, "--url=")) {
      url = a.substr(6);
    } else if (a == "--model" && i + 1 < args.size()) {
      modelName = args[++i];
    } else if (startsWith(a, "--model=")) {
      modelName = a.substr(8);
    } else if (a == "--url" || a == "--model") {
      return usage(env, a + " needs a value");
    } else {
      return usage(env, startsWith(a, "-") ? "unknown option " + a : "download-model takes no arguments");
    }
  }
  if (url && url->empty()) return usage(env, "--url needs a value");
  const KnownModel* model = nullptr;
  if (modelName) {
    model = findModel(*modelName);
    if (model == nullptr) {
      std::vector<std::string> names;
      for (const auto& m : knownModels()) names.emplace_back(m.name);
      return usage(env, "unknown model " + quote(*modelName) + " (known: " + join(names, ", ") + ")");
    }
  }
  if (!env.downloader || !env.background || !env.loop || !env.runLoop || !env.quitLoop) {
    return fail(env, "downloading is not available in this build");
  }
  if (env.modelsFolder.empty()) return fail(env, "no folder for models: neither XDG_DATA_HOME nor HOME is set");

  // Without --model, the file comes from --url or, failing that, from the environment's usual
  // address.
  ModelDownloader::Env denv{*env.loop, *env.background, *env.downloader, env.modelsFolder, url.value_or(env.modelURL)};
  if (model != nullptr) {
    // With --model and no --url, the address is derived from the model and the usual address, or
    // from kDefaultURL when the environment has none.
    if (!url) denv.url = modelURL(*model, env.modelURL.empty() ? ModelDownloader::kDefaultURL : env.modelURL);
    denv.modelFile = model->file;
  }
  auto downloader = ModelDownloader::create(std::move(denv));
  const auto installed = downloader->installedModelFile();
  // Nothing to do when a model is ready and either no model was asked for or the installed file is
  // the requested one. The command ends with status 0.
  if (downloader->state().kase == ModelDownloader::State::Case::ready &&
      (model == nullptr || installed == downloader->modelFile())) {
    env.out << "the model " << (model != nullptr ? std::string(model->name) + " " : std::string())
            << "is already installed: " << downloader->activePath() << "\n";
    return 0;
  }
  ProgressBar bar(env.err, env.errIsTerminal);
  // Any state other than downloading or idle ends the loop run early; idle snapshots are ignored.
  downloader->observe([&env, &bar](const ModelDownloader::Snapshot& next) {
    if (next.state.kase == ModelDownloader::State::Case::downloading) {
      bar.update(next, env.loop->now());
    } else if (next.state.kase != ModelDownloader::State::Case::idle) {
      env.quitLoop();
    }
  });
  if (env.onInterrupt) {
    // The weak pointer makes an interruption that arrives after the downloader is gone do nothing.
    env.onInterrupt([weak = std::weak_ptr<ModelDownloader>(downloader)] {
      if (auto d = weak.lock()) d->pause();
    });
  }
  env.err << "downloading " << downloader->url() << "\n";
  const auto started = env.loop->now();
  // Ready at this point means a different model is installed, since the same-model case has
  // already returned.
  if (downloader->state().kase == ModelDownloader::State::Case::ready) {
    // Another model is installed: it stays in place until this one is.
    env.err << "replacing " << installed.value_or("the installed model") << " with " << downloader->modelFile() << "\n";
    (void)downloader->replace(downloader->url(), downloader->modelFile());
  } else {
    downloader->start();
  }
  // When the download did not begin, for example because it failed at once, the loop is not run
  // and the switch below reports the state.
  if (downloader->state().kase == ModelDownloader::State::Case::downloading) {
    env.runLoop(kLongestDownload);
    // Still downloading after kLongestDownload: pause, then give the pause up to 30 s to settle
    // before the final state is read.
    if (downloader->state().kase == ModelDownloader::State::Case::downloading) {
      downloader->pause();
      env.runLoop(std::chrono::seconds(30));
    }
  }
  // The bar's line is ended before the summary lines follow.
  bar.end();
  const ModelDownloader::Snapshot& s = downloader->snapshot();
  switch (s.state.kase) {
    case ModelDownloader::State::Case::ready: {
      const double seconds = std::chrono::duration<double>(env.loop->now() - started).count();
      // The bytes fetched in this run are the total minus the point of resumption. A 1.62 GB file
      // resumed at 0.60 GB gives 1.02 GB fetched. The rate is taken over the whole run, from
      // `started` to now.
      const std::int64_t fetched = std::max<std::int64_t>(s.totalBytes - s.resumedFrom, 0);
      env.err << strformat(
          "fetched %s in %.1f s (%s/s); resumed at %lld bytes, re-fetched %lld bytes\n", humanBytes(fetched).c_str(),
          seconds,
          humanBytes(seconds > 0 ? static_cast<std::int64_t>(static_cast<double>(fetched) / seconds) : 0).c_str(),
          static_cast<long long>(s.resumedFrom), static_cast<long long>(s.refetchedBytes));
      env.out << "installed " << downloader->activePath() << " (" << humanBytes(s.totalBytes) << ")\n";
      // The local server is restarted only after a successful install.
      restartOnNewModel(env, downloader->modelFile());
      return 0;
    }
    case ModelDownloader::State::Case::paused:
      env.err << "interrupted: " << s.bytesWritten << " of " << s.totalBytes
              << " bytes kept; run the command again to resume\n";
      // 130 is the usual shell status for an interruption by SIGINT (128 + 2).
      return 130;
    case ModelDownloader::State::Case::failed: return fail(env, s.state.message);
    // Any other state, such as one still downloading after the pause, counts as not finished in
    // time.
    default: return fail(env, "the download did not finish in time");
  }
}

}  // namespace cli
}  // namespace hb::app
