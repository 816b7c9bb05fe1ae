// The serve run over recording doubles: the order of its steps, what each
// collaborator is asked, and every failure message.
#include "service/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/atomic_file.h"
#include "base/key_fingerprint.h"
#include "base/strings.h"
#include "fakes.h"
#include "service/advertise.h"
#include "service/benchmark.h"
#include "temp_dir.h"
#include "testing/fake_clock.h"
#include "testing/recording_logger.h"

namespace hb::service {
namespace {

using namespace hb::testing;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// Fixture that wires recording doubles into one Env and runs service::Run either on the calling
// thread or on the runner thread through start(). The env member is built in the initializer list
// from members declared above it, including dir, which must already exist to form the endpoint
// path; moving env above them would break that.
class ServeRun : public ::testing::Test {
 public:
  ServeRun() : env{log, clock, processes, tcp, host, mdns, http, front, dir / "hushbeacon.endpoint", cannedWAV()} {
    cfg.WhisperBin = dir / "whisper-server";
    cfg.ModelPath = dir / "ggml-small.bin";
    // The binary is written as an executable stub with mode 0755 so that Run's stat check on
    // WhisperBin passes; the model file only has to exist for its own check.
    EXPECT_TRUE(writeFileAtomic(cfg.WhisperBin, "#!/bin/sh\n", 0755).ok());
    EXPECT_TRUE(writeFileAtomic(cfg.ModelPath, "model").ok());
    // Records whether the endpoint file still exists at the moment mDNS shuts down. The starting
    // value of true means a run that never reaches shutdown also fails the "gone before the
    // goodbye" checks.
    mdns.onShutdown = [this] { endpointAtShutdown = fs::exists(env.endpointPath); };
    // The child listens once it has started (and written its start-up log).
    tcp.listensWhen = [this] { return processes.waitFor([this] { return processes.running(); }); };
  }
  // A failed ASSERT returns from the test with the runner still going. Requesting the stop and
  // joining here keeps a joinable std::thread from being destroyed, which would call
  // std::terminate.
  ~ServeRun() override {
    if (runner.joinable()) {
      stop.request_stop();
      runner.join();
    }
  }

  // The thread writes result; tests read it only after a join, either through stopAndWait or
  // through runner.join() directly.
  void start() {
    runner = std::thread([this] { result = service::Run(stop.get_token(), cfg, env); });
  }
  // Run keeps serving until it is stopped or the child ends, so the stop is requested before the
  // join. The join also makes the thread's write of result visible before it is returned.
  Status stopAndWait() {
    stop.request_stop();
    runner.join();
    return result;
  }
  // Both conditions are awaited: the advertising line comes from the run and the running flag from
  // the process double, and later checks rely on both.
  bool serving() {
    return log.waitForLine("hushbeacon: advertising") && processes.waitFor([&] { return processes.running(); });
  }
  // Waits first for the benchmark's request to reach the HTTP double and then for either outcome
  // line, so tests that make the server answer 500 get past this too.
  bool benchmarked() {
    return http.waitFor([&] { return !http.requests().empty(); }) &&
           log.waitFor([&] { return log.contains("benchmark rtf=") || log.contains("benchmark failed"); });
  }

  TempDir dir;
  // One fake clock is shared by the TCP and HTTP doubles and the run, so dial timeouts, request
  // times and the run's sleeps all add up on the same timeline.
  FakeClock clock;
  WatchedLogger log;
  FakeProcessRunner processes;
  FakeTcpNet tcp{clock};
  FakeHostInfo host;
  FakeMdns mdns;
  FakeHttpClient http{clock};
  FakeFront front;
  Env env;
  Config cfg;
  std::stop_source stop;
  std::thread runner;
  Status result;
  // Starts at true and is set only by the onShutdown hook.
  bool endpointAtShutdown = true;
};

TEST_F(ServeRun, ServesAdvertisesMeasuresAndStopsInOrder) {
  // 5123 is the loopback port the double hands out for the child; it shows up in the child's
  // arguments, the dial, the front's upstream, the benchmark URL and the endpoint file.
  tcp.freePort = 5123;
  // The front is opened on port 0 and reports 6000; the registration and the display line carry
  // this port, not the child's.
  front.assignedPort = 6000;
  // A non-empty key makes the run add tls=1 and pk=<key> to the TXT and a pk line to the endpoint
  // file.
  front.key = "T1Y2jT3Y3j0sYw6g0l6n6Yr1cQ6a8n6s0Yw6g0l6n6Y=";
  start();
  ASSERT_TRUE(serving());
  ASSERT_TRUE(benchmarked());
  // Give the task its endpoint rewrite, which follows the TXT replacement.
  ASSERT_TRUE(eventually([&] {
    // The endpoint file is first written without a speed figure and rewritten after the TXT
    // update, so this polls until the rewrite lands.
    Result<std::string> text = readFile(env.endpointPath);
    return text.ok() && text->find("rtf=") != std::string::npos;
  }));

  // whisper-server gets a loopback port of its own, which the probe, the
  // front, the benchmark and the endpoint file use; the network sees the front's.
  ASSERT_EQ(processes.calls().size(), 1u);
  EXPECT_EQ(processes.calls()[0].path, cfg.WhisperBin);
  // Under the default device choice the child gets exactly these thirteen arguments, with no
  // device flag.
  EXPECT_EQ(processes.calls()[0].args,
            (Strings{"--model", cfg.ModelPath, "--host", "127.0.0.1", "--port", "5123", "--no-flash-attn",
                     "--no-context", "--suppress-nst", "--entropy-thold", "2.8", "--logprob-thold", "-1.25"}));
  // A single dial: the TCP double listens as soon as the child is running, so the first readiness
  // probe succeeds.
  EXPECT_EQ(tcp.dialed(), Strings{"127.0.0.1:5123"});
  ASSERT_EQ(front.opens().size(), 1u);
  // The default host is the wildcard, and port 0 lets the front choose, which is why 6000 comes
  // from assignedPort.
  EXPECT_EQ(front.opens()[0].host, "0.0.0.0");
  EXPECT_EQ(front.opens()[0].port, 0);
  EXPECT_EQ(front.opens()[0].upstreamPort, 5123);
  net::ServiceRegistration reg = mdns.registrations().at(0);
  EXPECT_EQ(reg.instance, "Studio-Mac");
  EXPECT_EQ(reg.serviceType, "_whisper._tcp");
  EXPECT_EQ(reg.domain, "local.");
  EXPECT_EQ(reg.port, 6000);
  EXPECT_EQ(reg.host, "Studio-Mac");
  EXPECT_EQ(reg.addresses, (Strings{"192.168.1.20", "fe80::1c2b:3aff:fe4d:5e6f"}));
  EXPECT_TRUE(reg.interfaces.empty());
  // The order is fixed. The rtf string goes in just before queue, and queue is always last.
  const Strings base = {"path=/inference",   "api=whisper.cpp", "model=ggml-small.bin", "version=1",
                        "cpu=Test CPU 9000", "tls=1",           "pk=" + front.key};
  Strings registered = base;
  registered.push_back("queue=0");
  EXPECT_EQ(reg.txt, registered);
  Strings withRtf = base;
  withRtf.push_back("rtf=5");  // 11 s of audio in 2.2 s
  withRtf.push_back("queue=0");
  // Exactly one TXT replacement, made when the benchmark result arrives.
  EXPECT_EQ(mdns.texts(), std::vector<Strings>{withRtf});
  EXPECT_EQ(http.requests().at(0).url, "http://127.0.0.1:5123/inference");
  // local names the child's loopback address, while display names the advertised host with
  // ".local" and the front's port.
  EXPECT_EQ(*readFile(env.endpointPath),
            "local=127.0.0.1:5123\ndisplay=Studio-Mac.local:6000\nmodel=ggml-small.bin\n"
            "cpu=Test CPU 9000\nrtf=5\npk=" +
                front.key + "\n");

  Status st = stopAndWait();
  EXPECT_TRUE(st.ok()) << st.error().message();
  // Stopping kills the child instead of waiting for it to exit.
  EXPECT_TRUE(processes.killed());
  EXPECT_FALSE(fs::exists(env.endpointPath));
  EXPECT_FALSE(endpointAtShutdown) << "the endpoint file must be gone before the goodbye";
  EXPECT_EQ(mdns.events(), (Strings{"register", "setText", "shutdown"}));
  EXPECT_EQ(front.closes(), 1);
  // The benchmark runs beside the serve run, so its line may come first.
  EXPECT_THAT(log.lines(),
              ::testing::UnorderedElementsAre(
                  "hushbeacon: benchmark rtf=5.00 (11.00s of audio)", "hushbeacon: serving on the processor",
                  "hushbeacon: advertising \"Studio-Mac\" on _whisper._tcp port 6000 (model=ggml-small.bin)",
                  "hushbeacon: TLS key " + shortFingerprint(front.key), "hushbeacon: shutting down"));
  // The other lines may arrive in any order, but shutting down must always be the last one.
  EXPECT_EQ(log.lines().back(), "hushbeacon: shutting down");
}

// The device whisper-server says it runs the model on is logged and, when it
// is a GPU, advertised beside the processor; --device reaches the child.
TEST_F(ServeRun, DeviceChoiceReachesTheChildAndTheServingGpuTheRecord) {
  // A Vulkan report as whisper-server writes it. From the device line the run keeps only "llvmpipe
  // (LLVM 15.0.6, 256 bits)" and drops the trailing "(llvmpipe) | uma..." part, as the expected
  // log line and gpu= text show.
  const std::string lavapipe =
      "ggml_vulkan: 0 = llvmpipe (LLVM 15.0.6, 256 bits) (llvmpipe) | uma: 0 | fp16: 1\n"
      "whisper_backend_init_gpu: using Vulkan0 backend\n";
  const std::string processor = "whisper_backend_init_gpu: no GPU found\n";
  struct Row {
    const char* what;
    DeviceChoice choice;
    std::string childLog;
    std::string extraArg;  // after the thirteen
    std::string logLine;
    std::string gpuText;  // last TXT string when a GPU serves
  };
  const Row rows[] = {
      {"auto, a GPU serves", DeviceChoice::kAuto, lavapipe, "",
       "hushbeacon: serving on the GPU \"llvmpipe (LLVM 15.0.6, 256 bits)\"", "gpu=llvmpipe (LLVM 15.0.6, 256 bits)"},
      {"gpu, a GPU serves", DeviceChoice::kGpu, lavapipe, "",
       "hushbeacon: serving on the GPU \"llvmpipe (LLVM 15.0.6, 256 bits)\"", "gpu=llvmpipe (LLVM 15.0.6, 256 bits)"},
      {"cpu", DeviceChoice::kCpu, processor, "--no-gpu", "hushbeacon: serving on the processor", ""},
      {"auto, no GPU", DeviceChoice::kAuto, processor, "", "hushbeacon: serving on the processor", ""},
      {"a whisper-server that does not say", DeviceChoice::kAuto, "", "",
       "hushbeacon: warn: whisper-server did not say which device runs the model; taking the processor", ""},
  };
  // All rows share one fixture. The counts taken before each start let the checks look only at
  // this row's registration and log lines.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    cfg.Device = row.choice;
    processes.errorLog = row.childLog;
    const SteadyTime t0 = clock.now();
    const std::size_t registered = mdns.registrations().size();
    const std::size_t logged = log.lines().size();
    start();
    // This waits on the registration count rather than serving(), because the advertising line of
    // an earlier row would already satisfy waitForLine.
    ASSERT_TRUE(mdns.waitFor([&] { return mdns.registrations().size() == registered + 1; }));
    const Strings args = processes.calls().back().args;
    // Only kCpu adds a fourteenth argument, --no-gpu; auto and gpu leave the thirteen unchanged.
    ASSERT_EQ(args.size(), row.extraArg.empty() ? 13u : 14u);
    if (!row.extraArg.empty()) {
      EXPECT_EQ(args.back(), row.extraArg);
    }
    const Strings lines = log.lines();
    // The search starts at the offset saved before start(), so a matching line from an earlier row
    // cannot count.
    EXPECT_NE(std::find(lines.begin() + static_cast<std::ptrdiff_t>(logged), lines.end(), row.logLine), lines.end())
        << join(lines, "\n");
    const Strings txt = mdns.registrations().back().txt;
    // No key is set in this test, so the TXT has path, api, model, version, cpu, an optional gpu
    // and queue. That puts cpu at index 4 and gives 6 strings, or 7 with a GPU.
    EXPECT_EQ(txt.at(4), "cpu=Test CPU 9000");
    // The GPU string follows the processor's; the queue stays last.
    if (row.gpuText.empty()) {
      ASSERT_EQ(txt.size(), 6u);
    } else {
      ASSERT_EQ(txt.size(), 7u);
      EXPECT_EQ(txt.at(5), row.gpuText);
    }
    EXPECT_EQ(txt.back(), "queue=0");
    // A log that never says costs the bounded wait, and no more.
    if (row.childLog.empty()) {
      // With a silent log the run gives up after kDeviceReportWait on the fake clock and falls
      // back to the processor; the upper bound shows it waits no longer.
      EXPECT_GE(clock.now() - t0, kDeviceReportWait);
      EXPECT_LT(clock.now() - t0, kDeviceReportWait + std::chrono::seconds(1));
    }
    EXPECT_TRUE(stopAndWait().ok());
    // A stop_source cannot be un-requested, so each row gets a fresh one before the next start().
    stop = std::stop_source();
  }
}

// Forcing the GPU where none serves fails the start instead of serving on
// the processor under a GPU's pretence.
TEST_F(ServeRun, ForcedGpuWithoutOneFailsBeforeAdvertising) {
  // Both a "no GPU found" log and a silent log must fail the run when the GPU is forced, each with
  // the same message.
  cfg.Device = DeviceChoice::kGpu;
  for (const std::string& childLog : {std::string("whisper_backend_init_gpu: no GPU found\n"), std::string()}) {
    SCOPED_TRACE(childLog);
    processes.errorLog = childLog;
    // Run here runs on the test thread; it returns because the start fails.
    Status st = service::Run(stop.get_token(), cfg, env);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "no GPU serves (--device gpu): whisper-server runs the model on the processor");
    // The child had already started, so the failure path must kill it before returning.
    EXPECT_TRUE(processes.killed());
    EXPECT_FALSE(processes.running());
    EXPECT_TRUE(mdns.registrations().empty());
    EXPECT_FALSE(fs::exists(env.endpointPath));
  }
}

TEST_F(ServeRun, InstanceNameFlagEmptyCpuAndFailedBenchmark) {
  cfg.InstanceName = "Kitchen";
  cfg.Port = 9000;
  // An empty cpu string leaves the cpu= entry out of the TXT and the endpoint file alike.
  host.cpu = "";
  http.status = 500;
  // The run takes the model name from a ".name" file beside the model, with the trailing newline
  // dropped: "large-v3-turbo\n" becomes model=large-v3-turbo.
  ASSERT_TRUE(writeFileAtomic(cfg.ModelPath + ".name", "large-v3-turbo\n").ok());
  start();
  ASSERT_TRUE(serving());
  ASSERT_TRUE(benchmarked());
  net::ServiceRegistration reg = mdns.registrations().at(0);
  EXPECT_EQ(reg.instance, "Kitchen");
  EXPECT_EQ(reg.host, "Studio-Mac");
  EXPECT_EQ(reg.port, 9000);
  EXPECT_EQ(front.opens().at(0).port, 9000);
  // A plain front adds no tls or pk.
  EXPECT_EQ(reg.txt, (Strings{"path=/inference", "api=whisper.cpp", "model=large-v3-turbo", "version=1", "queue=0"}));
  // args[5] is the value after --port. cfg.Port moves only the front; the child keeps the loopback
  // port from the TCP double.
  EXPECT_EQ(processes.calls().at(0).args.at(5), "5123");
  EXPECT_TRUE(log.contains("hushbeacon: benchmark failed: HTTP 500 from whisper-server"));
  // There is no cpu line, since the cpu is empty, and no rtf line, since the benchmark failed.
  EXPECT_EQ(*readFile(env.endpointPath), "local=127.0.0.1:5123\ndisplay=Studio-Mac.local:9000\nmodel=large-v3-turbo\n");

  EXPECT_TRUE(stopAndWait().ok());
  EXPECT_TRUE(mdns.texts().empty());
  EXPECT_EQ(mdns.events(), (Strings{"register", "shutdown"}));
}

// Regression: a whisper-server that died while serving went unnoticed; the
// network still saw the service and the endpoint file named the dead port.
TEST_F(ServeRun, ChildDyingWhileServingWithdrawsEverythingAndEndsTheRun) {
  start();
  ASSERT_TRUE(serving());
  ASSERT_TRUE(benchmarked());
  // The process double reports the child's end with this status while the run is serving.
  processes.exitNow(Error("signal: killed"));
  runner.join();  // no stop request: the child's end alone ends the run
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "whisper-server exited: signal: killed");
  EXPECT_FALSE(fs::exists(env.endpointPath));
  EXPECT_FALSE(endpointAtShutdown) << "the endpoint file must be gone before the goodbye";
  EXPECT_EQ(mdns.shutdowns(), 1);
  EXPECT_TRUE(log.contains("hushbeacon: whisper-server ended while serving"));
  // After the child ends, the run waits kChildEndGrace before deciding; this sleep is the last the
  // clock saw.
  EXPECT_EQ(clock.sleeps().back(), kChildEndGrace);
}

TEST_F(ServeRun, ChildExitingWithStatusZeroWhileServingIsStillAFailure) {
  start();
  ASSERT_TRUE(serving());
  // Even a clean exit counts as a failure once the child was serving.
  processes.exitNow(Ok());
  runner.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "whisper-server exited: exit status 0");
  EXPECT_EQ(mdns.shutdowns(), 1);
}

// A stop signal sent to the whole process group ends the child a moment
// before our own watcher requests the stop: still an orderly stop.
TEST(ServeRunGroupStop, ChildEndedByTheGroupSignalJustBeforeTheStopIsAnOrderlyStop) {
  TempDir dir;
  FakeClock fake;
  std::stop_source stop;
  // The stop request lands while the run waits out its grace period.
  struct StopDuringGrace final : Clock {
    FakeClock& inner;
    std::stop_source& stop;
    StopDuringGrace(FakeClock& c, std::stop_source& s) : inner(c), stop(s) {}
    SteadyTime now() const override { return inner.now(); }
    bool sleepFor(Duration d, std::stop_token t) override {
      if (d == kChildEndGrace) stop.request_stop();
      return inner.sleepFor(d, t);
    }
  } clock(fake, stop);
  WatchedLogger log;
  FakeProcessRunner processes;
  FakeTcpNet tcp{fake};
  FakeHostInfo host;
  FakeMdns mdns;
  FakeHttpClient http{fake};
  // The benchmark fails, so the TXT is never replaced and only the child's end drives the run.
  http.status = 500;
  FakeFront front;
  // The run gets the wrapper clock, while the TCP and HTTP doubles keep the inner fake.
  Env env{log, clock, processes, tcp, host, mdns, http, front, dir / "hushbeacon.endpoint", cannedWAV()};
  Config cfg;
  cfg.WhisperBin = dir / "whisper-server";
  cfg.ModelPath = dir / "ggml-small.bin";
  ASSERT_TRUE(writeFileAtomic(cfg.WhisperBin, "#!/bin/sh\n", 0755).ok());
  ASSERT_TRUE(writeFileAtomic(cfg.ModelPath, "model").ok());
  Status result;
  std::thread runner([&] { result = service::Run(stop.get_token(), cfg, env); });
  ASSERT_TRUE(log.waitForLine("hushbeacon: advertising"));
  processes.exitNow(Error("signal: interrupt"));
  runner.join();
  // Because the stop was requested during the grace wait, the child's end counts as an orderly
  // stop and Run returns Ok.
  EXPECT_TRUE(result.ok()) << result.error().message();
  EXPECT_FALSE(log.contains("ended while serving"));
  EXPECT_EQ(mdns.shutdowns(), 1);
  EXPECT_FALSE(fs::exists(env.endpointPath));
}

// Regression: the cancellation was decided by whether our own SIGKILL landed,
// so a stop signal that also reached the child ended an orderly stop with 1.
TEST(RunWhisper, CancellationIsDecidedByTheStopRequestNotByWhoseSignalLanded) {
  // A process double whose run returns at once with an interrupt, optionally requesting a stop
  // first.
  struct Runner final : ProcessRunner {
    std::stop_source* stopOnEnd = nullptr;
    Status run(const std::string&, const std::vector<std::string>&, std::stop_token,
               const std::function<void(std::string_view)>&) override {
      if (stopOnEnd) stopOnEnd->request_stop();  // the stop arrives as the child dies of SIGINT
      return Error("signal: interrupt");
    }
  } runner;
  Config cfg;
  DeviceLog deviceLog;
  std::stop_source idle, stopping;
  // This token is never stopped, so the same child error must come back as a crash and not as
  // kCanceled.
  Status crashed = runWhisper(idle.get_token(), cfg, 9000, runner, deviceLog);
  ASSERT_FALSE(crashed.ok());
  EXPECT_EQ(crashed.error().message(), "whisper-server exited: signal: interrupt");
  EXPECT_FALSE(crashed.error().is(kCanceled));
  runner.stopOnEnd = &stopping;
  // Here the stop is requested before run returns, which alone makes the result kCanceled.
  Status stopped = runWhisper(stopping.get_token(), cfg, 9000, runner, deviceLog);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().is(kCanceled));
}

// Regression: names too long for a DNS label were refused at registration.
TEST_F(ServeRun, OverlongHostAndInstanceNamesAreShortenedNotRefused) {
  // 64 and 70 characters are over the 63-character label limit; both names must come out cut to
  // 63.
  host.shortName = std::string(64, 'h');
  cfg.InstanceName = std::string(70, 'i');
  start();
  ASSERT_TRUE(serving());
  net::ServiceRegistration reg = mdns.registrations().at(0);
  EXPECT_EQ(reg.host, std::string(63, 'h'));
  EXPECT_EQ(reg.instance, std::string(63, 'i'));
  EXPECT_TRUE(log.contains("hushbeacon: warn: host name"));
  EXPECT_TRUE(log.contains("hushbeacon: warn: instance name"));
  // The display line uses the shortened host name.
  EXPECT_NE(readFile(env.endpointPath)->find("display=" + std::string(63, 'h') + ".local:6000\n"), std::string::npos);
  EXPECT_TRUE(stopAndWait().ok());
}

TEST_F(ServeRun, ReadinessTimesOutAfterSixtySecondsAndStopsTheChild) {
  // The TCP double never listens, so every probe fails until the 60 s limit.
  tcp.listening = false;
  SteadyTime t0 = clock.now();
  Status st = service::Run(stop.get_token(), cfg, env);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "whisper-server did not become ready: timeout waiting for 127.0.0.1:5123");
  EXPECT_GE(clock.now() - t0, std::chrono::seconds(60));
  EXPECT_LT(clock.now() - t0, std::chrono::seconds(61));
  // Attempts of 500 ms with pauses of 250 ms.
  EXPECT_EQ(tcp.dialed().size(), 80u);
  // At 500 ms per attempt and 250 ms per pause, each round takes 750 ms, and 60 s divided by 750
  // ms gives the 80 dials counted above; every sleep in between is a 250 ms pause.
  for (Duration d : clock.sleeps()) EXPECT_EQ(d, std::chrono::milliseconds(250));
  EXPECT_TRUE(processes.killed());
  EXPECT_TRUE(mdns.registrations().empty());
  EXPECT_FALSE(fs::exists(env.endpointPath));
}

TEST_F(ServeRun, CancellationDuringReadinessIsAnError) {
  tcp.listening = false;
  // The stop is requested before Run starts, so the readiness wait ends with the cancellation and
  // not with the timeout.
  stop.request_stop();
  Status st = service::Run(stop.get_token(), cfg, env);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "whisper-server did not become ready: context canceled");
  EXPECT_TRUE(st.error().is(kCanceled));
  EXPECT_TRUE(mdns.registrations().empty());
}

TEST_F(ServeRun, FailuresBeforeAdvertising) {
  struct Row {
    const char* what;
    std::function<void(ServeRun&)> setup;
    std::string message;
    // The first three rows fail before the child is launched; the others fail after launching it
    // and must also leave it not running.
    bool childStarted;
  };
  const std::string missing = dir / "missing.bin";
  const Row rows[] = {
      {"empty binary path", [](ServeRun& t) { t.cfg.WhisperBin = ""; },
       "whisper-server binary not found: stat : No such file or directory", false},
      {"missing model", [&](ServeRun& t) { t.cfg.ModelPath = missing; },
       "model not found: stat " + missing + ": No such file or directory", false},
      {"no free port", [](ServeRun& t) { t.tcp.freePortError = Error("listen tcp 127.0.0.1:0: too many open files"); },
       "pick free port: listen tcp 127.0.0.1:0: too many open files", false},
      {"no address", [](ServeRun& t) { t.host.ips.clear(); }, "no usable network interface IPs to advertise via mDNS",
       true},
      {"registration refused", [](ServeRun& t) { t.mdns.refuseWith = Error("no interface joined the group"); },
       "mDNS register: no interface joined the group", true},
      {"front refused", [](ServeRun& t) { t.front.refuseWith = Error("front: cannot listen on 0.0.0.0 port 80"); },
       "front: cannot listen on 0.0.0.0 port 80", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ServeRun& t = *this;
    // The setups change cfg and the doubles, so cfg is restored from this copy and each double's
    // injected error or address list is reset below.
    Config saved = cfg;
    row.setup(t);
    size_t callsBefore = processes.calls().size();
    Status st = service::Run(stop.get_token(), cfg, env);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), row.message);
    // This compares the growth in calls, because earlier rows added calls of their own.
    EXPECT_EQ(processes.calls().size() - callsBefore, row.childStarted ? 1u : 0u);
    EXPECT_FALSE(processes.running());
    EXPECT_TRUE(mdns.registrations().empty());
    EXPECT_FALSE(fs::exists(env.endpointPath));
    // Reset for the next row.
    cfg = saved;
    tcp.freePortError.reset();
    host.ips = FakeHostInfo().ips;
    mdns.refuseWith.reset();
    front.refuseWith.reset();
  }
  // Every front that was opened was closed again.
  EXPECT_EQ(front.closes(), static_cast<int>(front.opens().size()));
}

TEST_F(ServeRun, PairingIsAdvertisedAndTheQueueFollowsTheFrontAtMostOnceASecond) {
  front.key = "T1Y2jT3Y3j0sYw6g0l6n6Yr1cQ6a8n6s0Yw6g0l6n6Y=";
  // Pairing adds auth=pair after the pk entry.
  cfg.RequirePairing = true;
  http.status = 500;  // no rtf: the TXT changes only with the queue
  start();
  ASSERT_TRUE(serving());
  ASSERT_TRUE(benchmarked());
  const Strings base = {"path=/inference",   "api=whisper.cpp", "model=ggml-small.bin", "version=1",
                        "cpu=Test CPU 9000", "tls=1",           "pk=" + front.key,      "auth=pair"};
  EXPECT_EQ(mdns.registrations().at(0).txt, textWithQueue(base, 0));

  // Three held requests at the front must show up as queue=3 in the next TXT update.
  front.setHeld(3);
  ASSERT_TRUE(mdns.waitFor([&] { return mdns.texts().size() == 1; }));
  EXPECT_EQ(mdns.texts()[0], textWithQueue(base, 3));
  // After each update the watcher waits a second on the clock before the next.
  ASSERT_TRUE(eventually([&] {
    // The second change is made only after the watcher's one-second pause, so the test can see
    // that updates are spaced at least a second apart.
    std::vector<Duration> sleeps = clock.sleeps();
    return !sleeps.empty() && sleeps.back() == std::chrono::seconds(1);
  }));
  front.setHeld(0);
  ASSERT_TRUE(mdns.waitFor([&] { return mdns.texts().size() == 2; }));
  EXPECT_EQ(mdns.texts()[1], textWithQueue(base, 0));
  EXPECT_TRUE(stopAndWait().ok());
}

TEST(ProbeAddress, WildcardsGoToLoopbackAndIPv6IsBracketed) {
  EXPECT_EQ(probeAddress("0.0.0.0", 80), "127.0.0.1:80");
  EXPECT_EQ(probeAddress("::", 80), "127.0.0.1:80");
  EXPECT_EQ(probeAddress("192.168.1.20", 80), "192.168.1.20:80");
  EXPECT_EQ(probeAddress("fe80::1", 80), "[fe80::1]:80");
  EXPECT_EQ(probeAddress("localhost", 80), "localhost:80");
}

TEST(WaitReady, RetriesUntilTheChildListens) {
  FakeClock clock;
  FakeTcpNet tcp{clock};
  tcp.listening = false;
  std::stop_source stop;
  // Listen after the third attempt.
  struct Net : service::TcpNet {
    FakeTcpNet& inner;
    int attempts = 0;
    explicit Net(FakeTcpNet& i) : inner(i) {}
    // Always returns 0; this test never asks for a free port.
    Result<int> freeLoopbackPort() override { return 0; }
    Status dial(const std::string& a, Duration t) override {
      if (++attempts == 3) inner.listening = true;
      return inner.dial(a, t);
    }
  } net(tcp);
  ASSERT_TRUE(waitReady(stop.get_token(), "::", 7, std::chrono::seconds(60), clock, net).ok());
  EXPECT_EQ(tcp.dialed(), (Strings{"127.0.0.1:7", "127.0.0.1:7", "127.0.0.1:7"}));
  // Three dials with a pause between each, and none after the one that succeeds, gives two 250 ms
  // sleeps.
  EXPECT_EQ(clock.sleeps(), (std::vector<Duration>{std::chrono::milliseconds(250), std::chrono::milliseconds(250)}));
}

}  // namespace
}  // namespace hb::service
