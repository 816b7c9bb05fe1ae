// The model download through the libcurl adapter against misbehaving file
// servers on loopback, and the HushBeacon program killed halfway and resumed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/core/local_server/model_downloader.h"
#include "app/linux/blocking_main_loop.h"
#include "app/linux/curl_downloader.h"
#include "app/testing/temp_dir.h"
#include "app/testing/tiny_model.h"
#include "base/atomic_file.h"
#include "base/thread_executor.h"
#include "model_file_server.h"

// Declared by hand so spawnProgram can walk the inherited environment.
extern char** environ;

namespace hb::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ModelFileServer;
using testing::TempDir;
using Mode = ModelFileServer::Mode;
using State = ModelDownloader::State;

// Reads at most 64 MiB; any read failure, a missing file included, gives an empty string, so a
// whole-file comparison fails instead of throwing.
std::string fileOrNothing(const std::string& path) {
  auto r = readFile(path, 64u << 20);
  return r.ok() ? *r : "";
}

class ModelDownloadLoopback : public ::testing::Test {
 protected:
  // One start() to its end, on a real loop and a real worker.
  State download(ModelDownloader& d) {
    d.start();
    // The observer quits the loop once the state leaves downloading; a false return from runFor
    // also ends the wait, and the state is returned as it stands.
    while (d.state().kase == State::Case::downloading) {
      if (!loop_.runFor(std::chrono::seconds(60))) break;
    }
    return d.state();
  }
  std::shared_ptr<ModelDownloader> make(const std::string& url) {
    auto d = ModelDownloader::create({loop_, background_, transfer_, folder_, url});
    // Any state other than downloading, success or failure, stops the loop that download() is
    // waiting on.
    d->observe([this](const ModelDownloader::Snapshot& next) {
      if (next.state.kase != State::Case::downloading) loop_.quit();
    });
    return d;
  }
  // Where a finished download is installed; a failed one must leave nothing here.
  std::string active() const { return folder_ + "/active.bin"; }

  CurlDownloader transfer_;
  BlockingMainLoop loop_;
  ThreadExecutor background_{1};
  TempDir dir_;
  // Built from dir_, so dir_ must stay declared before it: members initialise in declaration
  // order.
  std::string folder_ = dir_.file("models");
};

TEST_F(ModelDownloadLoopback, EveryServerEndsWithTheWholeModelOrNone) {
  ModelFileServer server(testing::tinyWhisperModel(3 << 20, 1));
  struct Case {
    const char* name;
    Mode first;
    const char* firstPath;
    const char* firstFailure;  // nullptr: installed at once
    Mode second;
    const char* secondPath;
    bool resumes;  // the second attempt carries on from the bytes kept
  };
  const Case cases[] = {
      {"range-capable", Mode::rangeCapable, "/model.bin", nullptr, Mode::rangeCapable, "", false},
      {"redirect", Mode::rangeCapable, "/redirect", nullptr, Mode::rangeCapable, "", false},
      {"404", Mode::notFound, "/model.bin", "Install failed: HTTP 404 from ", Mode::rangeCapable, "/model.bin", false},
      {"short body, then resumed", Mode::shortBody, "/model.bin", "the network connection was lost", Mode::rangeCapable,
       "/model.bin", true},
      {"dropped halfway, then resumed, both through a redirect", Mode::dropHalfway, "/redirect",
       "the network connection was lost", Mode::rangeCapable, "/redirect", true},
      {"short body, then a server that ignores Range", Mode::shortBody, "/model.bin", "the network connection was lost",
       Mode::ignoresRange, "/model.bin", false},
  };
  // Every case starts from an empty models folder, so only the first attempt of the same case
  // leaves bytes to resume.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    server.mode = c.first;
    auto d = make(server.url(c.firstPath));
    State first = download(*d);
    if (c.firstFailure == nullptr) {
      EXPECT_EQ(first, State::ready());
      EXPECT_TRUE(fileOrNothing(active()) == server.content()) << "installed whole";
      EXPECT_EQ(server.seen().back().userAgent, "HushBeacon");
      // Cases that install at once also check that the request carried the program's user agent.
      continue;
    }
    EXPECT_EQ(first.kase, State::Case::failed);
    EXPECT_THAT(first.message, HasSubstr(c.firstFailure));
    EXPECT_FALSE(fs::exists(active())) << "nothing of a failed download is installed";

    server.mode = c.second;
    // Marks where the second attempt's requests begin in the server log, so the first of them can
    // be checked when it goes through the redirect.
    const std::size_t before = server.seen().size();
    auto again = make(server.url(c.secondPath));
    EXPECT_EQ(download(*again), State::ready()) << again->state().message;
    EXPECT_TRUE(fileOrNothing(active()) == server.content()) << "installed whole";
    const auto seen = server.seen();
    const auto& last = seen.back();
    EXPECT_EQ(last.path, "/model.bin");
    // A resume asks for the bytes after those kept, guarded by If-Range with the file's ETag, and
    // gets 206 with nothing re-fetched.
    if (c.resumes) {
      // A reset may discard what was still unread, so up to half was kept.
      const std::int64_t kept = again->snapshot().resumedFrom;
      EXPECT_GT(kept, 0);
      EXPECT_LE(kept, static_cast<std::int64_t>(server.content().size() / 2));
      EXPECT_EQ(last.range, "bytes=" + std::to_string(kept) + "-") << "the redirected request still carries it";
      EXPECT_EQ(last.ifRange, ModelFileServer::kETag);
      EXPECT_EQ(last.status, 206);
      EXPECT_EQ(again->snapshot().refetchedBytes, 0);
    } else if (c.second == Mode::ignoresRange) {
      EXPECT_EQ(last.status, 200);
      EXPECT_EQ(again->snapshot().refetchedBytes, static_cast<std::int64_t>(server.content().size() / 2));
    }
    if (std::string(c.secondPath) == "/redirect") {
      EXPECT_EQ(seen[before].path, "/redirect");
    }
  }
}

TEST_F(ModelDownloadLoopback, OnlyHttpAndHttpsAddressesAreFetched) {
  auto d = make("ftp://127.0.0.1:1/model.bin");
  // A non-HTTP scheme fails without installing anything.
  EXPECT_THAT(download(*d).message, HasSubstr("unsupported URL"));
  EXPECT_FALSE(fs::exists(active()));
}

// The program as a user runs it, with its standard error in a file.
pid_t spawnProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::string& errFile, const std::string& outFile = "/dev/null") {
  // argv[0] is the program's own path; posix_spawn takes non-const char pointers, hence the casts.
  std::vector<char*> argv{const_cast<char*>(HB_HUSHBEACON_BIN)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = env;
  // The inherited environment, without what `env` sets and what would lead
  // the program to the user's own model, address, state or server.
  auto overridden = [&env](std::string_view v) {
    for (const char* own : {"XDG_DATA_HOME=", "HUSHBEACON_MODEL_URL="}) {
      if (v.rfind(own, 0) == 0) return true;
    }
    return std::any_of(env.begin(), env.end(),
                       [v](const std::string& e) { return v.rfind(e.substr(0, e.find('=') + 1), 0) == 0; });
  };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (!overridden(v)) envStrings.emplace_back(v);
  }
  std::vector<char*> envp;
  envp.reserve(envStrings.size() + 1);
  // The pointers point into envStrings, which lives until the spawn returns.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard error goes to errFile and standard output to outFile, each truncated first.
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // A failed spawn is reported as -1, which callers check with pid > 0.
  if (posix_spawn(&pid, HB_HUSHBEACON_BIN, &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int waitExit(pid_t pid) {
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid) return -1;
  // A normal exit gives its code and a death by signal gives 128 plus the signal, as shells report
  // it; -1 means waitpid itself failed.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST(HushBeaconProgramDownload, KilledHalfwayItResumesWhereItStopped) {
  // 16 MiB served at 8 MiB/s takes about two seconds, leaving time to kill the program midway.
  constexpr std::size_t kSize = 16 << 20;
  ModelFileServer server(testing::tinyWhisperModel(kSize, 2));
  server.bytesPerSecond = 8 << 20;  // two seconds for the whole file
  TempDir dir;
  const std::string folder = dir.file("data/HushBeacon/models");
  const std::string partial = folder + "/active.bin.partial";
  const std::vector<std::string> env{"XDG_DATA_HOME=" + dir.file("data")};
  const std::vector<std::string> args{"download-model", "--url", server.url()};

  pid_t pid = spawnProgram(args, env, dir.file("first.err"));
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::error_code ec;
  // Polls until the partial file holds half the model, or until the 30 s deadline; the error_code
  // overloads keep a not-yet-created file from throwing.
  while ((!fs::exists(partial, ec) || fs::file_size(partial, ec) < kSize / 2) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EQ(waitExit(pid), 128 + SIGKILL);
  // The kept size must lie strictly between empty and whole, and no finished file may exist yet.
  const auto kept = static_cast<long long>(fs::file_size(partial));
  ASSERT_GT(kept, 0);
  ASSERT_LT(kept, static_cast<long long>(kSize));
  EXPECT_FALSE(fs::exists(folder + "/active.bin"));

  server.bytesPerSecond = 0;
  pid = spawnProgram(args, env, dir.file("second.err"));
  ASSERT_GT(pid, 0);
  EXPECT_EQ(waitExit(pid), 0) << fileOrNothing(dir.file("second.err"));
  const std::string err = fileOrNothing(dir.file("second.err"));
  EXPECT_TRUE(fileOrNothing(folder + "/active.bin") == server.content()) << "installed whole";
  EXPECT_EQ(fileOrNothing(folder + "/active.bin.name"), "ggml-large-v3-turbo.bin\n");
  const auto seen = server.seen();
  // Exactly two requests reach the server: the killed run's and one ranged request starting at the
  // kept size.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].range, "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(seen[1].status, 206);
  EXPECT_THAT(err, HasSubstr("resumed at " + std::to_string(kept) + " bytes, re-fetched 0 bytes"));

  // Bytes the server sent in the first run that never reached the file were
  // in flight (socket and receive buffers) when the process died.
  const long long first = seen[0].bodyBytes, second = seen[1].bodyBytes;
  std::printf(
      "[ measured ] model %zu bytes; killed with %lld on disk after %lld sent; the second run fetched "
      "%lld; sent in all %lld (%lld more than the model, %.2f%%)\n",
      kSize, kept, first, second, first + second, first + second - static_cast<long long>(kSize),
      100.0 * static_cast<double>(first + second - static_cast<long long>(kSize)) / kSize);
  // The second body is exactly the remainder: 16 MiB minus the kept bytes.
  EXPECT_EQ(second, static_cast<long long>(kSize) - kept) << "nothing kept was fetched again";
}

// A switch of models from the terminal against a file server on loopback
// holding generated models under the published names: the recommendation
// follows the served model's measured speed, a failed download leaves the
// old model installed, a successful one replaces it.
TEST(HushBeaconProgramDownload, SwitchingModelsKeepsTheOldOneUntilTheNewOneIsInstalled) {
  // The models are served under the same paths as the published files, so the program's model
  // names resolve to them.
  constexpr const char* kFolder = "/ggerganov/whisper.cpp/resolve/main/";
  const std::string turbo = testing::tinyWhisperModel(64 << 10, 3), base = testing::tinyWhisperModel(32 << 10, 4);
  ModelFileServer server("", {{std::string(kFolder) + "ggml-large-v3-turbo.bin", turbo},
                              {std::string(kFolder) + "ggml-base.en.bin", base}});
  TempDir dir;
  const std::string folder = dir.file("data/HushBeacon/models"), runtime = dir.file("run/hushbeacon");
  fs::create_directories(runtime);
  // The runtime directory gets owner-only permissions, as the XDG base directory spec requires.
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  const std::vector<std::string> env{
      "XDG_DATA_HOME=" + dir.file("data"),
      "XDG_STATE_HOME=" + dir.file("state"),
      "XDG_CONFIG_HOME=" + dir.file("config"),
      "XDG_RUNTIME_DIR=" + dir.file("run"),
      "HUSHBEACON_LOCAL_SERVER=child",
      "HUSHBEACON_MODEL_URL=" + server.url(std::string(kFolder) + "ggml-large-v3-turbo.bin")};
  // Standard output is captured only when the caller asks for it; standard error always goes to
  // the same file, overwritten on each run.
  auto run = [&](const std::vector<std::string>& args, std::string* out = nullptr) {
    pid_t pid = spawnProgram(args, env, dir.file("err"), out != nullptr ? dir.file("out") : "/dev/null");
    const int status = pid > 0 ? waitExit(pid) : -1;
    if (out != nullptr) *out = fileOrNothing(dir.file("out"));
    return status;
  };

  ASSERT_EQ(run({"download-model"}), 0) << fileOrNothing(dir.file("err"));
  EXPECT_TRUE(fileOrNothing(folder + "/active.bin") == turbo);
  // The local server serves it and measured 5 s for 5 s of speech.
  ASSERT_TRUE(
      writeFileAtomic(runtime + "/endpoint", "local=127.0.0.1:1\nmodel=ggml-large-v3-turbo.bin\nrtf=1\n", 0644).ok());
  std::string out;
  ASSERT_EQ(run({"models", "--json"}, &out), 0) << fileOrNothing(dir.file("err"));
  auto listed = nlohmann::json::parse(out, nullptr, false);
  // With the served model measured at real time, the listing recommends the smaller base.en.
  EXPECT_EQ(listed["recommended"], "base.en") << out;

  // small.en is not served, so the download fails with exit code 1 and names the 404 URL.
  ASSERT_EQ(run({"download-model", "--model", "small.en"}), 1);
  EXPECT_THAT(fileOrNothing(dir.file("err")), HasSubstr("error: Install failed: HTTP 404 from " +
                                                        server.url(std::string(kFolder) + "ggml-small.en.bin")));
  EXPECT_TRUE(fileOrNothing(folder + "/active.bin") == turbo) << "the old model stays";
  EXPECT_EQ(fileOrNothing(folder + "/active.bin.name"), "ggml-large-v3-turbo.bin\n");

  ASSERT_EQ(run({"download-model", "--model", "base.en"}), 0) << fileOrNothing(dir.file("err"));
  EXPECT_TRUE(fileOrNothing(folder + "/active.bin") == base);
  EXPECT_EQ(fileOrNothing(folder + "/active.bin.name"), "ggml-base.en.bin\n");
  // The endpoint file still names turbo, so the program notes that the local server runs the old
  // model.
  EXPECT_THAT(fileOrNothing(dir.file("err")), HasSubstr("the local server still runs ggml-large-v3-turbo.bin"));
  EXPECT_EQ(server.seen().back().path, std::string(kFolder) + "ggml-base.en.bin");
  EXPECT_FALSE(fs::exists(folder + "/active.bin.partial"));

  ASSERT_EQ(run({"models", "--json"}, &out), 0);
  listed = nlohmann::json::parse(out, nullptr, false);
  // Afterwards only base.en is installed, while the endpoint file still makes large-v3-turbo the
  // model being served.
  for (const auto& m : listed["models"]) {
    EXPECT_EQ(m["installed"], m["name"] == "base.en") << out;
    EXPECT_EQ(m["serving"], m["name"] == "large-v3-turbo") << out;
  }
}

}  // namespace
}  // namespace hb::app
