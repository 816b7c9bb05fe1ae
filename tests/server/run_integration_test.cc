// The serve run with real child processes (the fake whisper-server), real
// sockets on loopback and the libcurl client; the network advertisement is a
// recording double, so nothing leaves this machine.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "base/atomic_file.h"
#include "child_helpers.h"
#include "fakes.h"
#include "net/plain_http_client.h"
#include "server/front/front.h"
#include "service/benchmark.h"
#include "service/run.h"
#include "sys/process_runner.h"
#include "sys/tcp_net.h"
#include "temp_dir.h"

namespace hb::service {
namespace {

using namespace hb::testing;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

class ServeWithChild : public ::testing::Test {
 public:
  ServeWithChild() {
    cfg.WhisperBin = FAKE_WHISPER_SERVER;
    cfg.ModelPath = dir / "ggml-tiny.bin";
    EXPECT_TRUE(writeFileAtomic(cfg.ModelPath, "model").ok());
    record = dir / "record";
    vars.set("FAKE_WHISPER_RECORD", record);
    vars.set("FAKE_WHISPER_IGNORE_TERM", "1");  // the stop must use SIGKILL
    mdns.onShutdown = [this] { endpointAtShutdown = fs::exists(endpoint); };
  }
  ~ServeWithChild() override {
    if (runner.joinable()) {
      stop.request_stop();
      runner.join();
    }
  }

  Env makeEnv(Clock& c) { return Env{log, c, processes, tcp, host, mdns, http, front, endpoint, cannedWAV()}; }
  void start() {
    runner = std::thread([this] {
      Env env = makeEnv(systemClock);
      result = service::Run(stop.get_token(), cfg, env);
    });
  }
  Status stopAndWait() {
    stop.request_stop();
    runner.join();
    return result;
  }
  bool benchmarkDone() {
    return log.waitFor([&] { return log.contains("benchmark rtf=") || log.contains("benchmark failed"); },
                       std::chrono::seconds(60));
  }
  int childPid() { return std::atoi(recorded(record, "pid").c_str()); }
  int childPort() {
    Strings args = split(recorded(record, "args"), ' ');
    return args.size() == 13 ? std::atoi(args[5].c_str()) : -1;
  }

  TempDir dir;
  ScopedEnv vars;
  std::string record;
  std::string endpoint = dir / "hushbeacon.endpoint";
  SystemClock systemClock;
  WatchedLogger log;
  sys::PosixProcessRunner processes;
  sys::PosixTcpNet tcp;
  FakeHostInfo host;
  FakeMdns mdns;
  net::PlainHttpClient http;
  front::Front front{log, {}};  // plain HTTP
  Config cfg;
  std::stop_source stop;
  std::thread runner;
  Status result;
  bool endpointAtShutdown = true;
};

TEST_F(ServeWithChild, PortZeroIsChosenPassedProbedAdvertisedWrittenThenKilledAtStop) {
  start();
  ASSERT_TRUE(benchmarkDone());
  int port = childPort();
  ASSERT_GT(port, 0);
  EXPECT_EQ(recorded(record, "args"),
            "--model " + cfg.ModelPath + " --host 127.0.0.1 --port " + std::to_string(port) +
                " --no-flash-attn --no-context --suppress-nst --entropy-thold 2.8 --logprob-thold -1.25");
  ASSERT_EQ(mdns.registrations().size(), 1u);
  const int frontPort = mdns.registrations()[0].port;
  EXPECT_NE(frontPort, port);
  // The benchmark's request, as the child saw it.
  EXPECT_EQ(recorded(record, "inference file"),
            "canned.wav type=application/octet-stream bytes=352078 response_format=json");
  ASSERT_TRUE(log.contains("benchmark rtf=")) << join(log.lines(), "\n");
  ASSERT_TRUE(mdns.waitFor([&] { return mdns.texts().size() == 1; }));
  const Strings txt = mdns.texts()[0];
  ASSERT_GE(txt.size(), 2u);
  EXPECT_EQ(txt.back(), "queue=0");
  const std::string& rtf = txt[txt.size() - 2];
  ASSERT_EQ(rtf.rfind("rtf=", 0), 0u);
  ASSERT_TRUE(
      eventually([&] { return readFile(endpoint).ok() && readFile(endpoint)->find("rtf=") != std::string::npos; }));
  EXPECT_EQ(*readFile(endpoint), "local=127.0.0.1:" + std::to_string(port) +
                                     "\ndisplay=Studio-Mac.local:" + std::to_string(frontPort) +
                                     "\nmodel=ggml-tiny.bin\ncpu=Test CPU 9000\n" + rtf + "\n");
  int pid = childPid();
  EXPECT_TRUE(processExists(pid));
  // The child's root page, the one clients recognise a whisper-server by,
  // as the network gets it through the front; the front passes nothing else.
  net::HttpRequest root;
  root.url = "http://127.0.0.1:" + std::to_string(frontPort) + "/";
  Result<net::HttpResponse> page = http.send(root);
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(toLower(page->body).find("whisper.cpp"), std::string::npos);
  EXPECT_NE(page->body.find("/inference"), std::string::npos);
  net::HttpRequest load;
  load.method = "POST";
  load.url = "http://127.0.0.1:" + std::to_string(frontPort) + "/load";
  load.body = "model=/etc/passwd";
  Result<net::HttpResponse> refused = http.send(load);
  ASSERT_TRUE(refused.ok()) << refused.error().message();
  EXPECT_EQ(refused->status, 404);

  Status st = stopAndWait();
  EXPECT_TRUE(st.ok()) << st.error().message();
  EXPECT_FALSE(processExists(pid));
  EXPECT_FALSE(fs::exists(endpoint));
  EXPECT_FALSE(endpointAtShutdown);
  EXPECT_EQ(mdns.events(), (Strings{"register", "setText", "shutdown"}));
}

// The device comes from the child's own start-up log, read through the pipe
// that also passes it on; a GPU lands in the record beside the processor.
TEST_F(ServeWithChild, DeviceNamedByTheChildsLogIsLoggedAndAdvertised) {
  struct Row {
    DeviceChoice choice;
    std::string logLine;
    std::string lastText;
  };
  const Row rows[] = {
      {DeviceChoice::kAuto, "hushbeacon: serving on the GPU \"Radeon RX 7600 (RADV NAVI33)\"",
       "gpu=Radeon RX 7600 (RADV NAVI33)"},
      {DeviceChoice::kCpu, "hushbeacon: serving on the processor", "cpu=Test CPU 9000"},
  };
  vars.set("FAKE_WHISPER_GPU", "Radeon RX 7600 (RADV NAVI33)");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.logLine);
    cfg.Device = row.choice;
    const std::size_t registered = mdns.registrations().size();
    start();
    ASSERT_TRUE(mdns.waitFor([&] { return mdns.registrations().size() == registered + 1; }));
    EXPECT_TRUE(log.contains(row.logLine)) << join(log.lines(), "\n");
    // The device string closes the record; only the queue comes after it.
    const Strings txt = mdns.registrations().back().txt;
    ASSERT_GE(txt.size(), 2u);
    EXPECT_EQ(txt[txt.size() - 2], row.lastText);
    EXPECT_EQ(txt.back(), "queue=0");
    EXPECT_EQ(split(recorded(record, "args"), ' ').back(), row.choice == DeviceChoice::kCpu ? "--no-gpu" : "-1.25");
    EXPECT_TRUE(stopAndWait().ok());
    stop = std::stop_source();
    std::filesystem::remove(record);
  }
}

TEST_F(ServeWithChild, ChildThatNeverListensTimesOutAndIsStopped) {
  vars.set("FAKE_WHISPER_NO_LISTEN", "1");
  testing::FakeClock fake;  // the 60 s pass on the fake clock; the dials are real
  Env env = makeEnv(fake);
  Status st = service::Run(stop.get_token(), cfg, env);
  ASSERT_FALSE(st.ok());
  // The port is one the run picked on loopback for the child.
  EXPECT_EQ(st.error().message().rfind("whisper-server did not become ready: timeout waiting for 127.0.0.1:", 0), 0u)
      << st.error().message();
  EXPECT_GE(fake.now() - SteadyTime(std::chrono::hours(1000)), std::chrono::seconds(60));
  // The child was stopped before Run returned (it may not even have got to
  // write its record).
  EXPECT_FALSE(processExists(childPid()));
  EXPECT_TRUE(mdns.registrations().empty());
  EXPECT_FALSE(fs::exists(endpoint));
}

TEST_F(ServeWithChild, CancellationDuringTheReadinessWait) {
  vars.set("FAKE_WHISPER_NO_LISTEN", "1");
  start();
  ASSERT_TRUE(eventually([&] { return childPid() > 0; }));
  int pid = childPid();
  Status st = stopAndWait();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "whisper-server did not become ready: context canceled");
  EXPECT_FALSE(processExists(pid));
  EXPECT_TRUE(mdns.registrations().empty());
}

TEST_F(ServeWithChild, ChildEndingByItselfEndsTheRunWithItsStatus) {
  vars.set("FAKE_WHISPER_EXIT_STATUS", "3");
  vars.set("FAKE_WHISPER_EXIT_AFTER_MS", "400");
  start();
  ASSERT_TRUE(log.waitForLine("hushbeacon: advertising"));
  runner.join();  // without a stop request
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "whisper-server exited: exit status 3");
  EXPECT_FALSE(fs::exists(endpoint));
  EXPECT_EQ(mdns.shutdowns(), 1);
}

// Regression: after a SIGKILL of the child (an out-of-memory kill) the run
// went on serving, advertised and with the dead port in the endpoint file.
TEST_F(ServeWithChild, ChildKilledWhileServingWithdrawsAndEndsTheRun) {
  start();
  ASSERT_TRUE(benchmarkDone());
  const int pid = childPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  runner.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "whisper-server exited: signal: killed");
  EXPECT_FALSE(fs::exists(endpoint));
  EXPECT_FALSE(endpointAtShutdown) << "the endpoint file must be gone before the goodbye";
  EXPECT_EQ(mdns.shutdowns(), 1);
}

TEST_F(ServeWithChild, ServerAnswering500LeavesNoSpeedFigure) {
  vars.set("FAKE_WHISPER_STATUS", "500");
  start();
  ASSERT_TRUE(benchmarkDone());
  EXPECT_TRUE(log.contains("hushbeacon: benchmark failed: HTTP 500 from whisper-server")) << join(log.lines(), "\n");
  EXPECT_TRUE(mdns.texts().empty());
  EXPECT_EQ(readFile(endpoint)->find("rtf="), std::string::npos);
  EXPECT_TRUE(stopAndWait().ok());
  EXPECT_EQ(mdns.events(), (Strings{"register", "shutdown"}));
}

// The bind address is the front's: whisper-server stays on loopback, so the
// benchmark (which goes to it directly) still measures.
TEST_F(ServeWithChild, BoundToAnotherAddressTheFrontListensThereAndTheChildOnLoopback) {
  cfg.Host = "127.0.0.2";  // stands in for a LAN address
  start();
  ASSERT_TRUE(benchmarkDone());
  EXPECT_TRUE(log.contains("hushbeacon: benchmark rtf=")) << join(log.lines(), "\n");
  EXPECT_NE(recorded(record, "args").find("--host 127.0.0.1 "), std::string::npos);
  EXPECT_EQ(readFile(endpoint)->find("local=127.0.0.1:"), 0u);
  const int frontPort = mdns.registrations().at(0).port;
  net::HttpRequest root;
  root.url = "http://127.0.0.2:" + std::to_string(frontPort) + "/";
  Result<net::HttpResponse> page = http.send(root);
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ(page->status, 200);
  root.url = "http://127.0.0.2:" + std::to_string(childPort()) + "/";
  EXPECT_FALSE(http.send(root).ok()) << "whisper-server must not listen beyond loopback";
  EXPECT_TRUE(stopAndWait().ok());
}

TEST_F(ServeWithChild, StopDuringASlowBenchmarkEndsPromptly) {
  vars.set("FAKE_WHISPER_DELAY_MS", "60000");
  start();
  ASSERT_TRUE(eventually([&] { return !recorded(record, "inference file").empty(); }, std::chrono::seconds(30)));
  auto t0 = std::chrono::steady_clock::now();
  Status st = stopAndWait();
  EXPECT_TRUE(st.ok()) << st.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_TRUE(log.contains("hushbeacon: benchmark failed: ")) << join(log.lines(), "\n");
  EXPECT_TRUE(mdns.texts().empty());
  EXPECT_FALSE(fs::exists(endpoint));
}

// The built program: its exit statuses and texts for the rows that start no service.
struct Ran {
  int code;
  std::string out, err;
};

Ran runHushbeacon(const TempDir& dir, const std::string& args) {
  std::string out = dir / "out", err = dir / "err";
  int rc = std::system((std::string(HUSHBEACON_BIN) + " " + args + " >" + out + " 2>" + err).c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, readFile(out).value(), readFile(err).value()};
}

TEST(HushbeaconProgram, ExitStatuses) {
  TempDir dir;
  Ran r = runHushbeacon(dir, "version");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "hushbeacon 0.1.0-dev\n");
  r = runHushbeacon(dir, "--help");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.size(), 857u);
  r = runHushbeacon(dir, "Serve");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "unknown command: Serve\n\n");
  EXPECT_EQ(r.out.size(), 857u);

  // A flag error ends the process before any child starts.
  std::string record = dir / "record";
  r = runHushbeacon(dir, "serve --whisper-bin " FAKE_WHISPER_SERVER " --bogus");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind("flag provided but not defined: -bogus\n", 0), 0u) << r.err;
  r = runHushbeacon(dir, "serve -h");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("  -whisper-bin string\n"), std::string::npos) << r.err;

  r = runHushbeacon(dir, "serve --whisper-bin '' --model /m.bin");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: whisper-server binary not found: stat : No such file or directory\n");
  r = runHushbeacon(dir, "serve --whisper-bin /bin/sh --model " + dir.path() + "/absent.bin");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: model not found: stat " + dir.path() + "/absent.bin: No such file or directory\n");
}

}  // namespace
}  // namespace hb::service
