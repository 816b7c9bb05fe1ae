#include "app/core/cli/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/core/local_server/model_catalog.h"
#include "app/core/settings/config.h"
#include "app/testing/fake_downloader.h"
#include "app/testing/fake_http_client.h"
#include "app/testing/fake_local_server.h"
#include "app/testing/fake_permissions.h"
#include "app/testing/fake_secret_store.h"
#include "app/testing/fake_service_browser.h"
#include "app/testing/recording_system_log.h"
#include "app/testing/temp_dir.h"
#include "app/testing/tiny_model.h"
#include "base/strings.h"
#include "testing/fake_clock.h"
#include "testing/fake_main_loop.h"

namespace hb::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeHttpClient;
using testing::RecordingSystemLog;
using testing::TempDir;

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wav_ = dir_.write("clip.wav", std::string("RIFF\x24\x00\x00\x00WAVE", 12));
    endpoint_ = dir_.write("endpoint", "local=127.0.0.1:50123\ndisplay=box.local:50123\n");
  }
  int run(const std::vector<std::string>& args) {
    out_.str("");
    err_.str("");
    CommandLineEnv env{http_, log_, clock_, dir_.file("cfg/config.json"), endpoint_, out_, err_};
    return runCommandLine(args, env);
  }
  void configure(ServerMode mode, std::string language = "") {
    Config c;
    c.serverMode = std::move(mode);
    c.language = std::move(language);
    ASSERT_TRUE(c.save(dir_.file("cfg/config.json")).ok());
  }
  void whisperServerAt(const std::string& base) {
    http_.route("GET", base + "/", 200, "whisper.cpp server: POST /inference");
    http_.route("POST", base + "/inference", 200, R"({"text": " hello world\n"})");
  }

  TempDir dir_;
  std::string wav_, endpoint_;
  FakeHttpClient http_;
  RecordingSystemLog log_;
  hb::testing::FakeClock clock_;
  std::ostringstream out_, err_;
};

TEST_F(CommandLineTest, TranscribeThroughTheLocalServer) {
  configure(ServerMode::local(), "en");
  whisperServerAt("http://127.0.0.1:50123");
  EXPECT_EQ(run({"transcribe", wav_}), 0) << err_.str();
  EXPECT_EQ(out_.str(), "hello world\n");
  EXPECT_EQ(err_.str(), "");
  const std::string b = "http://127.0.0.1:50123";
  EXPECT_THAT(http_.log(),
              ElementsAre("GET " + b + "/api/v1/models", "GET " + b + "/api/v1/models", "GET " + b + "/v1/models",
                          "GET " + b + "/v1/models", "GET " + b + "/", "POST " + b + "/inference"));
  EXPECT_THAT(http_.requests().back().body, HasSubstr("name=\"language\"\r\n\r\nen\r\n"));
  EXPECT_THAT(log_.messages().front(), HasSubstr("wavBytes=12 lang=en"));
}

TEST_F(CommandLineTest, TranscribeWithAnExplicitServer) {
  http_.route("POST", "http://h:1/inference", 200, R"({"text": "[BLANK_AUDIO]"})");
  EXPECT_EQ(run({"transcribe", "--server", "http://h:1/inference/", wav_}), 0);
  EXPECT_EQ(out_.str(), "\n");
  EXPECT_THAT(http_.log(), ElementsAre("POST http://h:1/inference"));
  // --endpoint-file picks another file for the local server.
  configure(ServerMode::local());
  whisperServerAt("http://127.0.0.1:7");
  const std::string other = dir_.write("other", "local=127.0.0.1:7\n");
  EXPECT_EQ(run({"transcribe", wav_, "--endpoint-file=" + other}), 0) << err_.str();
  EXPECT_EQ(out_.str(), "hello world\n");
}

TEST_F(CommandLineTest, Failures) {
  struct Case {
    std::function<void()> setup;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {[] {}, {"transcribe", "WAV"}, 1, "error: No server configured\n"},
      {[&] { configure(ServerMode::manualRemote("10.1.1.1", 0)); },
       {"transcribe", "WAV"},
       1,
       "error: No server configured\n"},
      {[&] { configure(ServerMode::manualRemote("10.1.1.1", 9000)); },
       {"transcribe", "WAV"},
       1,
       "error: Couldn't reach server at http://10.1.1.1:9000\n"},
      {[&] {
         configure(ServerMode::manualRemote("h", 2));
         http_.route("POST", "http://h:2/inference", 500, "model not loaded\n");
       },
       {"transcribe", "--server", "http://h:2/inference", "WAV"},
       1,
       "error: The operation couldn't be completed. (TranscriberError error 0.) "
       "(HTTP 500: model not loaded)\n"},
      {[] {},
       {"transcribe", "--server", "http://h:3/inference", "WAV"},
       1,
       "error: POST http://h:3/inference: could not connect to the server\n"},
      {[] {},
       {"transcribe", "--server", "http://h:3/inference", "/nonexistent/x.wav"},
       1,
       "error: open /nonexistent/x.wav: No such file or directory\n"},
      {[] {}, {"resolve", "http://nothing:1"}, 1, "error: Couldn't reach server at http://nothing:1\n"},
  };
  for (auto& c : cases) {
    http_.clearRoutes();
    std::filesystem::remove(dir_.file("cfg/config.json"));
    c.setup();
    for (auto& a : c.args) {
      if (a == "WAV") a = wav_;
    }
    EXPECT_EQ(run(c.args), c.status) << join(c.args, " ");
    EXPECT_EQ(err_.str(), c.err) << join(c.args, " ");
    EXPECT_EQ(out_.str(), "");
  }
}

// Regression: "HushBeacon discover --help" was an unknown option (status 2)
// instead of the usage.
TEST_F(CommandLineTest, HelpAfterACommandPrintsTheUsage) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"discover", "--help"}, {"transcribe", "a.wav", "-h"}, {"download-model", "--help"}}) {
    EXPECT_EQ(run(args), 0) << join(args, " ");
    EXPECT_THAT(out_.str(), HasSubstr("HushBeacon discover [--timeout SECONDS]")) << join(args, " ");
    EXPECT_EQ(err_.str(), "") << join(args, " ");
  }
  EXPECT_TRUE(http_.log().empty());
}

TEST_F(CommandLineTest, UsageErrors) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"frobnicate"},
                                             {"transcribe"},
                                             {"transcribe", "a.wav", "b.wav"},
                                             {"transcribe", "a.wav", "--server"},
                                             {"transcribe", "--bogus", "a.wav"},
                                             {"resolve"},
                                             {"resolve", "--server", "x", "http://h"}}) {
    EXPECT_EQ(run(args), 2) << join(args, " ");
    EXPECT_THAT(err_.str(), HasSubstr("usage:")) << join(args, " ");
  }
  EXPECT_TRUE(http_.log().empty());
}

TEST_F(CommandLineTest, HotkeySendsTheVerbsMessageAndReportsAFailedSend) {
  std::vector<std::string> sent;
  Status answer = Ok();
  auto send = [&](std::string_view m) -> Status {
    sent.emplace_back(m);
    return answer;
  };
  for (const char* verb : {"press", "release", "toggle", "undo-last"}) {
    EXPECT_EQ(runHotkeyCommand({"hotkey", verb}, send, out_, err_), 0) << verb;
  }
  // The two commands of their own send the same messages.
  for (const char* command : {"paste-last", "undo-last"}) {
    EXPECT_TRUE(isCommandLineCommand({command})) << command;
    EXPECT_EQ(runHotkeyCommand({command}, send, out_, err_), 0) << command;
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"press\n", "release\n", "toggle\n", "undo-last\n", "paste-last\n",
                                            "undo-last\n"}));
  EXPECT_EQ(err_.str(), "");

  answer = Error("HushBeacon is not running (nothing listens at /run/user/1/hushbeacon/hotkey.sock)");
  EXPECT_EQ(runHotkeyCommand({"hotkey", "press"}, send, out_, err_), 1);
  EXPECT_THAT(err_.str(), HasSubstr("error: HushBeacon is not running"));

  // Usage errors send nothing.
  sent.clear();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"hotkey"}, {"hotkey", "hold"}, {"hotkey", "press", "release"}, {"hotkey", "PRESS"}}) {
    err_.str("");
    EXPECT_EQ(runHotkeyCommand(args, send, out_, err_), 2) << join(args, " ");
    EXPECT_THAT(err_.str(), HasSubstr("press, release, toggle")) << join(args, " ");
  }
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"paste-last", "now"}, {"undo-last", "--yes"}}) {
    err_.str("");
    EXPECT_EQ(runHotkeyCommand(args, send, out_, err_), 2) << join(args, " ");
    EXPECT_THAT(err_.str(), HasSubstr(args[0] + " takes no arguments")) << join(args, " ");
  }
  EXPECT_TRUE(sent.empty());
  // Through the whole command line, without a sender wired, it fails plainly.
  for (const char* command : {"hotkey toggle", "undo-last"}) {
    err_.str("");
    EXPECT_EQ(run(split(command, ' ')), 1) << command;
    EXPECT_THAT(err_.str(), HasSubstr("cannot be sent")) << command;
  }
}

TEST_F(CommandLineTest, PermissionsPrintsEveryCheckWithItsReason) {
  testing::FakePermissionChecks checks;
  CommandLineEnv env{http_, log_, clock_, dir_.file("cfg/config.json"), endpoint_, out_, err_};
  env.permissions = &checks;
  // A refused network is missing; no network at all is offline, which is no
  // refusal and fails nothing.
  struct Case {
    bool offline;
    std::string reason, line;
    int status;
  };
  const Case cases[] = {
      {false, "send a query to 224.0.0.251:5353 on eth0: Operation not permitted",
       "Local Network: missing (send a query to 224.0.0.251:5353 on eth0: Operation not permitted)\n", 1},
      {true, "no network interface is up with multicast and an IPv4 address",
       "Local Network: offline (no network interface is up with multicast and an IPv4 address)\n", 0},
  };
  for (const Case& c : cases) {
    checks.setAll(true);
    if (c.offline) {
      checks.setOffline(checks.ln, c.reason);
    } else {
      checks.set(checks.ln, false, c.reason);
    }
    out_.str("");
    EXPECT_EQ(runCommandLine({"permissions"}, env), c.status) << c.reason;
    EXPECT_EQ(out_.str(),
              "Microphone: granted (works)\n"
              "Input Monitoring: granted (works)\n"
              "Accessibility: granted (works)\n" +
                  c.line);
  }
  // Offline beside a missing capability still fails.
  checks.set(checks.mic, false, "no sound server answered");
  EXPECT_EQ(runCommandLine({"permissions"}, env), 1);
  checks.setAll(true);
  out_.str("");
  EXPECT_EQ(runCommandLine({"permissions"}, env), 0);
  EXPECT_EQ(runCommandLine({"permissions", "--now"}, env), 2);
  env.permissions = nullptr;
  EXPECT_EQ(runCommandLine({"permissions"}, env), 1);
  EXPECT_THAT(err_.str(), HasSubstr("error: "));
}

TEST_F(CommandLineTest, ResolvePrintsWhatItFound) {
  http_.route("GET", "http://o:8/v1/models", 200,
              R"({"data": [{"id": "tts-1"}, {"id": "Whisper-Large-v3", "labels": ["audio"]}]})");
  EXPECT_EQ(run({"resolve", "http://o:8"}), 0);
  EXPECT_EQ(out_.str(), "flavor=openai\nurl=http://o:8/v1/audio/transcriptions\nmodel=Whisper-Large-v3\n");
  EXPECT_EQ(run({"resolve", " http://w:9/inference "}), 0);
  EXPECT_EQ(out_.str(), "flavor=whispercpp\nurl=http://w:9/inference\n");
}

// Beside a running client the command's uninstall left the client's
// supervised server running, and the client wrote its state back later.
TEST(UninstallCommandTest, RefusedWhileTheDesktopClientRuns) {
  TempDir dir;
  FakeHttpClient http;
  RecordingSystemLog log;
  hb::testing::FakeClock clock;
  testing::FakeDaemonService daemon;
  testing::FakeLoginItem login;
  dir.write("state.json", "{}");
  daemon.current = ServiceStatus::enabled;
  login.current = ServiceStatus::enabled;
  std::istringstream in("y\n");
  std::ostringstream out, err;
  CommandLineEnv env{http, log, clock, "", "", out, err};
  env.in = &in;
  env.daemon = &daemon;
  env.loginItem = &login;
  env.uninstallFiles = {dir.file("state.json")};
  int asked = 0;
  env.clientRunning = [&asked] {
    ++asked;
    return true;
  };
  EXPECT_EQ(runCommandLine({"uninstall", "--yes"}, env), 1);
  EXPECT_EQ(asked, 1);
  EXPECT_THAT(err.str(), HasSubstr("HushBeacon is running: quit it first"));
  EXPECT_THAT(out.str(), Not(HasSubstr("Uninstall HushBeacon?")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("state.json")));
  EXPECT_EQ(daemon.current, ServiceStatus::enabled);
  EXPECT_TRUE(daemon.calls.empty());
  EXPECT_EQ(login.current, ServiceStatus::enabled);

  env.clientRunning = [] { return false; };
  EXPECT_EQ(runCommandLine({"uninstall", "--yes"}, env), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.file("state.json")));
}

}  // namespace
}  // namespace hb::app

namespace hb::app {
namespace {

// `discover` on the fake loop: the fake browser plays the network's events
// from timers, and the loop runs in 10 ms steps so that a quit ends it early.
class DiscoverCommandTest : public ::testing::Test {
 protected:
  int run(const std::vector<std::string>& args) {
    out_.str("");
    err_.str("");
    CommandLineEnv env{http_, log_, clock_, "", endpoint_, out_, err_};
    env.browser = &browser_;
    env.host = &host_;
    env.trust = &trust_;
    env.loop = &loop_;
    env.runLoop = [this](std::chrono::milliseconds d) {
      quit_ = false;
      ran_ = std::chrono::milliseconds(0);
      while (ran_ < d && !quit_) {
        loop_.advance(std::chrono::milliseconds(10));
        ran_ += std::chrono::milliseconds(10);
      }
    };
    env.quitLoop = [this] { quit_ = true; };
    return runCommandLine(args, env);
  }
  void at(int ms, std::function<void()> f) { loop_.postAfter(std::chrono::milliseconds(ms), std::move(f)); }
  BrowsedService server(const std::string& name, const std::vector<std::string>& txt) {
    return {name, name + ".local.", 8080, testing::txtRecord(txt)};
  }

  TempDir dir_;
  std::string endpoint_ = dir_.file("endpoint");
  FakeHttpClient http_;
  RecordingSystemLog log_;
  hb::testing::FakeClock clock_;
  hb::testing::FakeMainLoop loop_;
  testing::FakeServiceBrowser browser_;
  testing::FakeHostFacts host_;
  testing::FakeSecretStore secrets_;
  TrustStore trust_{"", secrets_};
  std::ostringstream out_, err_;
  bool quit_ = false;
  std::chrono::milliseconds ran_{0};
};

TEST_F(DiscoverCommandTest, PairFindsTheServerPinsItsKeyAndKeepsTheToken) {
  const std::string pk = "T2ZmaWNpYWwgc2VydmVyIGtleSBmaW5nZXJwcmludCE=";
  const std::string token(43, 'k');
  host_.hostName = "laptop";
  http_.routeHandler("POST", "https://Studio.local:8080/pair", [&](const HttpRequest& r) -> Result<HttpResponse> {
    if (r.pinnedKey != pk ||
        nlohmann::json::parse(r.body) != nlohmann::json({{"code", "123456"}, {"client", "laptop"}}))
      return HttpResponse{403, R"({"error":"wrong code"})"};
    return HttpResponse{200, R"({"token":")" + token + R"("})"};
  });
  at(100, [&] { browser_.resolved(server("Other", {"tls=1", "pk=" + pk})); });
  at(300, [&] { browser_.resolved(server("Studio", {"tls=1", "pk=" + pk, "auth=pair"})); });
  ASSERT_EQ(run({"pair", "Studio", "123 456"}), 0) << err_.str();
  EXPECT_EQ(ran_, std::chrono::milliseconds(300)) << "ends once the server is found";
  EXPECT_EQ(out_.str(), "paired with Studio (key 4F66-6669)\n");
  EXPECT_EQ(trust_.pinnedKey("Studio"), pk);
  EXPECT_EQ(trust_.token("Studio").value(), token);
  EXPECT_EQ(trust_.pinnedKey("Other"), std::nullopt);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"pair", "Studio", "654321"}, 1, "error: pair with Studio: wrong code: the server refused the pairing code\n"},
      {{"pair", "Nobody", "123456", "--timeout", "0.5"},
       1,
       "error: no server named \"Nobody\" answered on the network\n"},
      {{"pair", "Studio"}, 2, "pair takes a server's name and the code it shows"},
      {{"pair", "Studio", "12345x"}, 2, "the code is the six digits"},
  };
  for (const auto& c : cases) {
    at(100, [&] { browser_.resolved(server("Studio", {"tls=1", "pk=" + pk, "auth=pair"})); });
    EXPECT_EQ(run(c.args), c.status) << c.args[1];
    EXPECT_THAT(err_.str(), HasSubstr(c.err));
  }
}

TEST_F(DiscoverCommandTest, JsonListsServersWithoutSelfAndTheRecommendation) {
  host_.hostName = "me";
  host_.brand = "Apple M2 Pro";
  const std::string pk = "T2ZmaWNpYWwgc2VydmVyIGtleSBmaW5nZXJwcmludCE=";
  at(100, [&] {
    browser_.resolved(
        server("Slow", {"model=t.bin", "cpu=Xeon", "rtf=5", "tls=1", "pk=" + pk, "auth=pair", "queue=0"}));
  });
  at(200, [&] { browser_.resolved(server("me", {"rtf=99"})); });
  // Busy, yet still faster than this machine's 13: 40.5 / (1 + 2).
  at(300, [&] {
    browser_.resolved(server("Fast", {"model=d.bin", "rtf=40.5", "queue=2", "gpu=NVIDIA GeForce RTX 3060"}));
  });
  ASSERT_EQ(run({"discover", "--json"}), 0) << err_.str();
  EXPECT_EQ(ran_, std::chrono::milliseconds(3000));  // the default browse time
  EXPECT_FALSE(browser_.searching());
  auto doc = nlohmann::json::parse(out_.str());
  ASSERT_EQ(doc["servers"].size(), 2u) << out_.str();
  EXPECT_EQ(doc["servers"][0], nlohmann::json({{"name", "Slow"},
                                               {"host", "Slow.local"},
                                               {"port", 8080},
                                               {"model", "t.bin"},
                                               {"rtf", 5.0},
                                               {"cpu", "Xeon"},
                                               {"gpu", nullptr},
                                               {"tls", true},
                                               {"pk", pk},
                                               {"auth", "pair"},
                                               {"queue", 0},
                                               {"id", "Slow|Slow.local:8080"}}));
  EXPECT_TRUE(doc["servers"][1]["cpu"].is_null());
  EXPECT_EQ(doc["servers"][1]["tls"], false);
  EXPECT_TRUE(doc["servers"][1]["pk"].is_null());
  EXPECT_TRUE(doc["servers"][1]["auth"].is_null());
  EXPECT_EQ(doc["servers"][1]["queue"], 2);
  EXPECT_EQ(doc["servers"][1]["gpu"], "NVIDIA GeForce RTX 3060");
  EXPECT_EQ(doc["recommendation"]["case"], "recommendRemote");
  EXPECT_EQ(doc["recommendation"]["server"]["name"], "Fast");
}

TEST_F(DiscoverCommandTest, LocalMeasurementDecidesOnAnUnknownChip) {
  host_.brand = "Intel(R) Xeon(R)";
  dir_.write("endpoint", "local=127.0.0.1:1\ncpu=Intel(R) Xeon(R)\nrtf=30\n");
  at(100, [&] { browser_.resolved(server("Fast", {"rtf=20.5"})); });
  ASSERT_EQ(run({"discover", "--timeout", "0.5"}), 0) << err_.str();
  EXPECT_EQ(ran_, std::chrono::milliseconds(500));
  EXPECT_THAT(
      out_.str(),
      HasSubstr(
          "Fast  Fast.local:8080  model=-  rtf=20.5  cpu=-  key=not encrypted  queue=-  id=Fast|Fast.local:8080\n"));
  EXPECT_THAT(out_.str(), HasSubstr("recommendation: this machine (Intel(R) Xeon(R), rtf 30)\n"));
  std::filesystem::remove(endpoint_);
  at(100, [&] { browser_.resolved(server("Fast", {"rtf=20.5"})); });
  ASSERT_EQ(run({"discover", "--timeout=0.5", "--json"}), 0);
  EXPECT_EQ(nlohmann::json::parse(out_.str())["recommendation"]["case"], "showList");
}

TEST_F(DiscoverCommandTest, WaitForEndsOnceEnoughServersReportASpeed) {
  at(100, [&] { browser_.resolved(server("A", {"model=t.bin"})); });
  at(400, [&] { browser_.resolved(server("A", {"model=t.bin", "rtf=4"})); });
  at(700, [&] { browser_.resolved(server("B", {"rtf=6"})); });
  ASSERT_EQ(run({"discover", "--wait-for", "2", "--timeout", "10", "--json", "--verbose"}), 0) << err_.str();
  EXPECT_EQ(ran_, std::chrono::milliseconds(700));
  EXPECT_EQ(err_.str(),
            "discover: 0 ms: 0 server(s)\n"
            "discover: 100 ms: 1 server(s): A|A.local:8080\n"
            "discover: 400 ms: 1 server(s): A|A.local:8080 rtf=4\n"
            "discover: 700 ms: 2 server(s): A|A.local:8080 rtf=4, B|B.local:8080 rtf=6\n");
  EXPECT_EQ(nlohmann::json::parse(out_.str())["servers"].size(), 2u);
}

TEST_F(DiscoverCommandTest, UsageAndBrowserErrors) {
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{{"discover", "--timeout", "0"},
                                                                            {"discover", "--timeout", "nan"},
                                                                            {"discover", "--timeout", "9999"},
                                                                            {"discover", "--timeout"},
                                                                            {"discover", "--wait-for", "0"},
                                                                            {"discover", "--json=1"},
                                                                            {"discover", "extra"},
                                                                            {"discover", "--bogus"}}) {
    EXPECT_EQ(run(bad), 2) << bad.back();
  }
  browser_.refuse = "mDNS browse: no multicast interface";
  EXPECT_EQ(run({"discover"}), 1);
  EXPECT_EQ(err_.str(), "error: mDNS browse: no multicast interface\n");
  ASSERT_EQ(run({"discover", "--timeout", "0.1"}), 1);
}

// `download-model` on the fake loop and a fake transfer that runs when the
// loop runs; interruptions are delivered by calling what the command handed over.
class DownloadModelCommandTest : public ::testing::Test {
 protected:
  int run(const std::vector<std::string>& args, bool withDownloader = true) {
    out_.str("");
    err_.str("");
    CommandLineEnv env{http_, log_, clock_, configPath_, dir_.file("endpoint"), out_, err_};
    env.state = &state_;
    env.daemon = &daemon_;
    env.loop = &loop_;
    env.runLoop = [this](std::chrono::milliseconds) {
      while (background_.runAll() + loop_.runPending() > 0) {
      }
    };
    env.quitLoop = [] {};
    env.downloader = withDownloader ? &transfer_ : nullptr;
    env.background = &background_;
    env.modelsFolder = folder_;
    env.modelURL = kModelURL;
    env.onInterrupt = [this](std::function<void()> task) { interrupt_ = std::move(task); };
    return runCommandLine(args, env);
  }

  static constexpr const char* kModelURL = "https://models.example/m.bin";
  TempDir dir_;
  std::string folder_ = dir_.file("models");
  std::string model_ = testing::tinyWhisperModel(1000);
  FakeHttpClient http_;
  RecordingSystemLog log_;
  hb::testing::FakeClock clock_;
  hb::testing::FakeMainLoop loop_;
  hb::testing::ManualExecutor background_;
  testing::FakeDownloader transfer_;
  std::function<void()> interrupt_;
  std::ostringstream out_, err_;
  std::string configPath_;
  StateStore state_{""};
  testing::FakeDaemonService daemon_;
};

std::string contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The old model stays installed and serving through a failed switch; a
// successful one installs the new model beside the configured address and
// restarts the server that still runs the old one.
TEST_F(DownloadModelCommandTest, SwitchingModelsReplacesTheInstalledOneAndRestartsTheServer) {
  std::filesystem::create_directories(folder_);
  dir_.write("models/active.bin", model_);
  dir_.write("models/active.bin.name", "ggml-large-v3-turbo.bin\n");
  dir_.write("endpoint", "local=127.0.0.1:50123\nmodel=ggml-large-v3-turbo.bin\nrtf=2.5\n");
  daemon_.current = ServiceStatus::enabled;
  const std::string next = testing::tinyWhisperModel(1500, 9);

  transfer_.serve({.content = next, .status = 404});
  EXPECT_EQ(run({"download-model", "--model", "base.en"}), 1);
  EXPECT_THAT(err_.str(), HasSubstr("replacing ggml-large-v3-turbo.bin with ggml-base.en.bin\n"));
  EXPECT_THAT(err_.str(), HasSubstr("error: Install failed: HTTP 404 from https://models.example/ggml-base.en.bin\n"));
  EXPECT_TRUE(contentsOf(folder_ + "/active.bin") == model_) << "the old model stays";
  EXPECT_EQ(contentsOf(folder_ + "/active.bin.name"), "ggml-large-v3-turbo.bin\n");
  EXPECT_TRUE(daemon_.calls.empty());

  transfer_.serve({.content = next});
  ASSERT_EQ(run({"download-model", "--model=base.en"}), 0) << err_.str();
  EXPECT_EQ(transfer_.requests().back().url, "https://models.example/ggml-base.en.bin");
  EXPECT_EQ(out_.str(), "installed " + folder_ + "/active.bin (1.5 kB)\n");
  EXPECT_TRUE(contentsOf(folder_ + "/active.bin") == next);
  EXPECT_EQ(contentsOf(folder_ + "/active.bin.name"), "ggml-base.en.bin\n");
  EXPECT_EQ(daemon_.calls, (std::vector<std::string>{"unregister", "register"}));
  EXPECT_THAT(err_.str(), HasSubstr("restarted the local server on ggml-base.en.bin\n"));
  EXPECT_EQ(loadMeasuredSpeeds(state_), (MeasuredSpeeds{{"large-v3-turbo", 2.5}})) << "the old model's speed is kept";

  const std::size_t requests = transfer_.requests().size();
  ASSERT_EQ(run({"download-model", "--model", "base.en"}), 0);
  EXPECT_EQ(out_.str(), "the model base.en is already installed: " + folder_ + "/active.bin\n");
  EXPECT_EQ(transfer_.requests().size(), requests);

  // An explicit address wins over the one beside the configured address; a
  // server that already runs the new model is left alone.
  dir_.write("endpoint", "local=127.0.0.1:50123\nmodel=ggml-tiny.en.bin\n");
  daemon_.calls.clear();
  transfer_.serve({.content = model_});
  ASSERT_EQ(run({"download-model", "--model", "tiny.en", "--url", "http://127.0.0.1:9/t.bin"}), 0) << err_.str();
  EXPECT_EQ(transfer_.requests().back().url, "http://127.0.0.1:9/t.bin");
  EXPECT_EQ(contentsOf(folder_ + "/active.bin.name"), "ggml-tiny.en.bin\n");
  EXPECT_TRUE(daemon_.calls.empty());

  EXPECT_EQ(run({"download-model", "--model", "medium"}), 2);
  EXPECT_THAT(err_.str(), HasSubstr("unknown model \"medium\" (known: tiny, tiny.en, base, base.en"));
  EXPECT_EQ(run({"download-model", "--model"}), 2);
}

TEST_F(DownloadModelCommandTest, ModelsListsSizesExpectedTimesAndTheRecommendation) {
  std::filesystem::create_directories(folder_);
  dir_.write("models/active.bin", model_);
  dir_.write("models/active.bin.name", "ggml-large-v3-turbo.bin\n");
  // Turbo takes 5 s here: base.en is the largest under a second.
  dir_.write("endpoint", "local=127.0.0.1:50123\nmodel=ggml-large-v3-turbo.bin\nrtf=1\n");
  ASSERT_EQ(run({"models", "--json"}), 0) << err_.str();
  const auto j = nlohmann::json::parse(out_.str());
  EXPECT_EQ(j["recommended"], "base.en");
  ASSERT_EQ(j["models"].size(), knownModels().size());
  for (const auto& m : j["models"]) {
    const std::string name = m["name"];
    SCOPED_TRACE(name);
    EXPECT_EQ(m["recommended"], name == "base.en");
    EXPECT_EQ(m["installed"], name == "large-v3-turbo");
    EXPECT_EQ(m["serving"], name == "large-v3-turbo");
    EXPECT_EQ(m["measured"], name == "large-v3-turbo");
    EXPECT_EQ(m["bytes"], findModel(name)->bytes);
  }
  EXPECT_EQ(j["models"][3]["name"], "base.en");
  EXPECT_EQ(j["models"][3]["languages"], "English");
  EXPECT_NEAR(j["models"][3]["expectedSeconds"].get<double>(), 5.0 / 7.0, 1e-9);

  // Another language: only multilingual models; the text form marks them.
  configPath_ = dir_.file("config.json");
  Config c;
  c.language = "de";
  ASSERT_TRUE(c.save(configPath_).ok());
  ASSERT_EQ(run({"models"}), 0);
  EXPECT_THAT(out_.str(), HasSubstr("* base            148.0 MB  99 languages  0.7 s               recommended\n"));
  EXPECT_THAT(out_.str(),
              HasSubstr("  large-v3-turbo  1.62 GB   99 languages  5.0 s (measured)    installed, serving\n"));

  // The measurement outlives the server: with no endpoint file it still counts.
  std::filesystem::remove(dir_.file("endpoint"));
  ASSERT_EQ(run({"models", "--json"}), 0);
  EXPECT_EQ(nlohmann::json::parse(out_.str())["recommended"], "base");
  state_ = StateStore("");
  ASSERT_EQ(run({"models"}), 0);
  EXPECT_THAT(out_.str(),
              HasSubstr("* large-v3-turbo  1.62 GB   99 languages  unknown             recommended, installed\n"));
  EXPECT_THAT(out_.str(), HasSubstr("No speed measured yet"));
  EXPECT_EQ(run({"models", "--all"}), 2);
}

TEST_F(DownloadModelCommandTest, InstallsThenFindsItInstalled) {
  transfer_.serve({.content = model_});
  ASSERT_EQ(run({"download-model"}), 0) << err_.str();
  EXPECT_EQ(out_.str(), "installed " + folder_ + "/active.bin (1.0 kB)\n");
  EXPECT_THAT(err_.str(), HasSubstr("downloading https://models.example/m.bin\n"));
  EXPECT_THAT(err_.str(), HasSubstr("100.0% [####################]  1.0 kB of 1.0 kB"));
  EXPECT_THAT(err_.str(), HasSubstr("resumed at 0 bytes, re-fetched 0 bytes\n"));
  EXPECT_EQ(transfer_.requests().at(0).url, kModelURL);

  ASSERT_EQ(run({"download-model", "--url", "http://127.0.0.1:9/other.bin"}), 0);
  EXPECT_EQ(out_.str(), "the model is already installed: " + folder_ + "/active.bin\n");
  EXPECT_EQ(transfer_.requests().size(), 1u);
}

TEST_F(DownloadModelCommandTest, AnInterruptionKeepsTheBytesAndTheNextRunResumes) {
  testing::FakeDownloader::File f{.content = model_, .chunk = 100};
  f.betweenPieces = [this](std::size_t sent) {
    if (sent == 300) interrupt_();
  };
  transfer_.serve(f);
  ASSERT_EQ(run({"download-model", "--url=http://127.0.0.1:9/m.bin"}), 130);
  EXPECT_THAT(err_.str(), HasSubstr("interrupted: 300 of 1000 bytes kept; run the command again to resume\n"));
  EXPECT_EQ(transfer_.requests().at(0).url, "http://127.0.0.1:9/m.bin");

  transfer_.serve({.content = model_});
  ASSERT_EQ(run({"download-model", "--url=http://127.0.0.1:9/m.bin"}), 0) << err_.str();
  EXPECT_EQ(testing::FakeDownloader::header(transfer_.requests().back(), "Range"), "bytes=300-");
  EXPECT_THAT(err_.str(), HasSubstr("resumed at 300 bytes, re-fetched 0 bytes\n"));
}

TEST_F(DownloadModelCommandTest, FailuresAndUsage) {
  transfer_.serve({.content = model_, .status = 404});
  EXPECT_EQ(run({"download-model"}), 1);
  EXPECT_THAT(err_.str(), HasSubstr("error: Install failed: HTTP 404 from https://models.example/m.bin\n"));

  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{{"download-model", "--url"},
                                                                            {"download-model", "--url="},
                                                                            {"download-model", "extra"},
                                                                            {"download-model", "--force"}}) {
    EXPECT_EQ(run(bad), 2) << bad.back();
  }
  EXPECT_EQ(run({"download-model"}, false), 1);
  EXPECT_EQ(err_.str(), "error: downloading is not available in this build\n");
}

TEST(DownloadProgressLine, Table) {
  struct Case {
    std::int64_t bytes, total;
    double rate;
    const char* want;
  };
  const Case cases[] = {
      {0, 0, 0, "0 B"},
      {5'000'000, 0, 1'000'000, "5.0 MB  1.0 MB/s"},
      {500, 1000, 0, " 50.0% [##########..........]  500 B of 1.0 kB"},
      {723'400'000, 1'620'000'000, 112'300'000,
       " 44.7% [########............]  723.4 MB of 1.62 GB  112.3 MB/s  0:08 left"},
      {1000, 1000, 500, "100.0% [####################]  1.0 kB of 1.0 kB  500 B/s"},
      {0, 1'620'000'000, 400'000, "  0.0% [....................]  0 B of 1.62 GB  400.0 kB/s  1:07:30 left"},
      {0, 1'000'000'000'000, 1, "  0.0% [....................]  0 B of 1000.00 GB  1 B/s  --:-- left"},
  };
  for (const auto& c : cases) EXPECT_EQ(downloadProgressLine(c.bytes, c.total, c.rate), c.want) << c.want;
}

// The terminal form of the uninstall: asks on standard input unless --yes,
// and removes the same things in the same order as the desktop client.
TEST(UninstallCommandTest, AsksUnlessYesAndRemovesWhatTheClientSetUp) {
  TempDir dir;
  FakeHttpClient http;
  RecordingSystemLog log;
  hb::testing::FakeClock clock;
  testing::FakeDaemonService daemon;
  testing::FakeLoginItem login;
  struct Case {
    std::vector<std::string> args;
    std::string typed;
    int status;
    bool removed;
  };
  const Case cases[] = {
      {{"uninstall"}, "n\n", 1, false},
      {{"uninstall"}, "", 1, false},  // end of input declines
      {{"uninstall"}, " Yes\n", 0, true},
      {{"uninstall", "--yes"}, "", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() == 2 ? "--yes" : c.typed);
    dir.write("state.json", "{}");
    std::filesystem::create_directories(dir.path() / "data" / "HushBeacon" / "models");
    daemon.current = ServiceStatus::enabled;
    daemon.calls.clear();
    login.current = ServiceStatus::enabled;
    std::istringstream in(c.typed);
    std::ostringstream out, err;
    CommandLineEnv env{http, log, clock, "", "", out, err};
    env.in = &in;
    env.daemon = &daemon;
    env.loginItem = &login;
    env.uninstallFolders = {dir.file("data/HushBeacon")};
    env.uninstallFiles = {dir.file("state.json")};
    env.fromPackage = true;
    EXPECT_EQ(runCommandLine(c.args, env), c.status);
    EXPECT_THAT(out.str(), HasSubstr("Uninstall HushBeacon?"));
    EXPECT_EQ(std::filesystem::exists(dir.path() / "data" / "HushBeacon"), !c.removed);
    EXPECT_EQ(std::filesystem::exists(dir.file("state.json")), !c.removed);
    EXPECT_EQ(daemon.current, c.removed ? ServiceStatus::notRegistered : ServiceStatus::enabled);
    EXPECT_EQ(login.current, c.removed ? ServiceStatus::notRegistered : ServiceStatus::enabled);
    if (c.removed) {
      EXPECT_THAT(out.str(), HasSubstr("sudo apt remove hushbeacon"));
    }
  }
  std::ostringstream out, err;
  CommandLineEnv bare{http, log, clock, "", "", out, err};
  EXPECT_EQ(runCommandLine({"uninstall", "--yes"}, bare), 1);
  EXPECT_EQ(runCommandLine({"uninstall", "--force"}, bare), 2);
}

}  // namespace
}  // namespace hb::app
