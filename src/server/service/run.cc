#include "service/run.h"

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/key_fingerprint.h"
#include "base/strings.h"
#include "service/advertise.h"
#include "service/benchmark.h"

namespace hb::service {
namespace {

// Counts running tasks; wait() returns once all called done().
class WaitGroup {
 public:
  void add(int n) {
    std::lock_guard lock(mu_);
    count_ += n;
  }
  void done() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// A queue with room for exactly one result; put() never blocks because only
// one producer ever writes to it.
class OneResult {
 public:
  void put(Status s) {
    std::lock_guard lock(mu_);
    value_ = std::move(s);
  }
  Status take() {
    std::lock_guard lock(mu_);
    Status s = value_.value_or(Status());
    value_.reset();
    return s;
  }

 private:
  std::mutex mu_;
  std::optional<Status> value_;
};

Status examine(const std::string& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec) return Error(strformat("stat %s: %s", path.c_str(), ec.message().c_str()));
  return Ok();
}

// Set once by the child supervisor when the child has ended.
class Flag {
 public:
  void set() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  // Blocks until the flag is set or `stop` is requested; true when set.
  bool waitUnlessStopped(std::stop_token stop) {
    std::unique_lock lock(mu_);
    return cv_.wait(lock, stop, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool set_ = false;
};

}  // namespace

Result<int> pickFreePort(TcpNet& tcp) { return tcp.freeLoopbackPort(); }

std::vector<std::string> whisperArgs(const Config& cfg, int port) {
  // The two decoding thresholds make whisper-server give up on a segment
  // whose tokens are too uncertain instead of inventing text for silence or
  // noise ("Thank you.", "you"); its own defaults (2.4 and -1.0) let more of
  // that through on dictation-length clips.
  std::vector<std::string> args = {"--model",        cfg.ModelPath,        "--host",          kWhisperHost,
                                   "--port",         std::to_string(port), "--no-flash-attn", "--no-context",
                                   "--suppress-nst", "--entropy-thold",    kEntropyThreshold, "--logprob-thold",
                                   kLogprobThreshold};
  for (std::string& a : deviceArgs(cfg.Device)) args.push_back(std::move(a));
  return args;
}

Status runWhisper(std::stop_token stop, const Config& cfg, int port, ProcessRunner& processes, DeviceLog& deviceLog) {
  Status st = processes.run(cfg.WhisperBin, whisperArgs(cfg, port), stop,
                            [&deviceLog](std::string_view piece) { deviceLog.feed(piece); });
  if (st.ok()) return Ok();
  // Whether our own kill landed does not matter: a stop signal that also
  // reached the child (Ctrl-C in a terminal) ends an orderly stop as well.
  if (stop.stop_requested()) return Error(kCanceled);
  return Error::wrap("whisper-server exited", st.error());
}

std::string probeAddress(const std::string& host, int port) {
  if (host == "0.0.0.0" || host == "::") return strformat("127.0.0.1:%d", port);
  if (host.find(':') != std::string::npos) return strformat("[%s]:%d", host.c_str(), port);
  return strformat("%s:%d", host.c_str(), port);
}

Status waitReady(std::stop_token stop, const std::string& host, int port, Duration timeout, Clock& clock, TcpNet& tcp) {
  std::string addr = probeAddress(host, port);
  SteadyTime deadline = clock.now() + timeout;
  while (clock.now() < deadline) {
    if (stop.stop_requested()) return Error(kCanceled);
    if (tcp.dial(addr, kDialTimeout).ok()) return Ok();
    clock.sleepFor(kDialPause, stop);
  }
  return Error("timeout waiting for " + addr);
}

std::optional<ServingDevice> awaitServingDevice(std::stop_token stop, const DeviceLog& deviceLog, Clock& clock) {
  const SteadyTime deadline = clock.now() + kDeviceReportWait;
  for (;;) {
    if (std::optional<ServingDevice> device = deviceLog.serving()) return device;
    if (clock.now() >= deadline || !clock.sleepFor(kDialPause, stop)) return std::nullopt;
  }
}

Status Run(std::stop_token stop, const Config& cfg, Env& env) {
  if (Status st = examine(cfg.WhisperBin); !st.ok()) {
    return Error::wrap("whisper-server binary not found", st.error());
  }
  if (Status st = examine(cfg.ModelPath); !st.ok()) return Error::wrap("model not found", st.error());

  // whisper-server gets a loopback port of its own; the configured one is the front's.
  Result<int> free = pickFreePort(env.tcp);
  if (!free.ok()) return Error::wrap("pick free port", free.error());
  const int port = *free;

  const std::string shortHost = fitLabel(env.log, "host name", withoutControls(env.host.shortHostname()));
  const std::string displayHost = shortHost + ".local";
  const std::string modelName = resolveModelName(cfg.ModelPath);
  const std::string cpu = withoutControls(env.host.cpuLabel());

  // The child supervisor. Its own stop source follows the run's, and also
  // lets a failed start stop the child before Run returns.
  std::stop_source childStop;
  std::stop_callback followRun(stop, [&] { childStop.request_stop(); });
  OneResult procErrCh;
  DeviceLog deviceLog;
  WaitGroup wg;
  Flag childEnded;
  wg.add(1);
  std::thread supervisor([&] {
    procErrCh.put(runWhisper(childStop.get_token(), cfg, port, env.processes, deviceLog));
    childEnded.set();
    wg.done();
  });
  auto stopChild = [&] {
    childStop.request_stop();
    wg.wait();
    supervisor.join();
    return procErrCh.take();
  };

  if (Status st = waitReady(stop, kWhisperHost, port, kReadyTimeout, env.clock, env.tcp); !st.ok()) {
    (void)stopChild();
    return Error::wrap("whisper-server did not become ready", st.error());
  }

  // The GPU that serves goes into the record: a client ranks servers by
  // their measured speed, and the name tells the user why one is fast.
  const std::optional<ServingDevice> device = awaitServingDevice(stop, deviceLog, env.clock);
  const std::string gpu = device ? withoutControls(device->gpu) : std::string();
  if (!device) {
    if (!stop.stop_requested()) {
      env.log.line("hushbeacon: warn: whisper-server did not say which device runs the model; taking the processor");
    }
  } else if (gpu.empty()) {
    env.log.line("hushbeacon: serving on the processor");
  } else {
    env.log.printf("hushbeacon: serving on the GPU %s", quote(gpu).c_str());
  }
  if (cfg.Device == DeviceChoice::kGpu && gpu.empty()) {
    (void)stopChild();
    if (stop.stop_requested()) return Error::wrap("whisper-server did not become ready", Error(kCanceled));
    return Error("no GPU serves (--device gpu): whisper-server runs the model on the processor");
  }

  Result<int> opened = env.front.open(cfg.Host, cfg.Port, port);
  if (!opened.ok()) {
    (void)stopChild();
    return opened.error();
  }
  const int frontPort = *opened;
  const std::string fingerprint = env.front.fingerprint();
  auto closeFront = [&] {
    env.front.close();
    return stopChild();
  };

  std::vector<std::string> ips = env.host.localIPs();
  if (ips.empty()) {
    (void)closeFront();
    return Error("no usable network interface IPs to advertise via mDNS");
  }

  const std::string instance =
      fitLabel(env.log, "instance name", cfg.InstanceName.empty() ? shortHost : cfg.InstanceName);
  std::vector<std::string> described = baseText(modelName, cpu, gpu);
  for (std::string& s : frontText(fingerprint, cfg.RequirePairing)) described.push_back(std::move(s));
  const std::vector<std::string> base = fitText(env.log, described);
  net::ServiceRegistration reg;
  reg.instance = instance;
  reg.serviceType = kServiceType;
  reg.domain = kServiceDomain;
  reg.port = static_cast<std::uint16_t>(frontPort);
  reg.host = shortHost;
  reg.addresses = ips;
  reg.txt = textWithQueue(base, 0);
  Result<std::unique_ptr<net::MdnsHandle>> registered = env.mdns.registerService(reg);
  if (!registered.ok()) {
    (void)closeFront();
    return Error::wrap("mDNS register", registered.error());
  }
  std::unique_ptr<net::MdnsHandle> handle = std::move(registered.value());
  QueuedText text(*handle, base);

  writeEndpointFile(env.log, env.endpointPath, port, displayHost, modelName, cpu, 0, frontPort, fingerprint);

  // The benchmark goes to whisper-server itself, past the front's queue.
  BenchmarkEnv benchEnv{env.http, env.clock, env.log, env.clip};
  BenchmarkJob job{port, base, &text, env.endpointPath, displayHost, modelName, cpu, frontPort, fingerprint};
  std::jthread benchmark([&](std::stop_token benchStop) { benchmarkTask(benchEnv, job, benchStop); });

  // The queue length follows the front, one update a second at most.
  std::jthread queueWatch([&](std::stop_token watchStop) {
    int seen = 0;
    for (;;) {
      seen = env.front.waitForChange(seen, watchStop);
      if (watchStop.stop_requested()) return;
      text.setQueue(seen);
      if (!env.clock.sleepFor(kQueueTextInterval, watchStop)) return;
    }
  });

  env.log.printf("hushbeacon: advertising %s on %s port %d (model=%s)", quote(instance).c_str(), kServiceType,
                 frontPort, modelName.c_str());
  if (!fingerprint.empty()) env.log.printf("hushbeacon: TLS key %s", shortFingerprint(fingerprint).c_str());

  // Serving: until the stop, or until the child ends by itself (a crash, an
  // out-of-memory kill), which is treated like a stop so that the network and
  // the desktop client are not left pointing at a dead port.
  bool childFirst = childEnded.waitUnlessStopped(stop);
  if (childFirst) {
    // A group-wide stop signal may have ended the child a moment before our
    // own watcher saw it; then this is still an orderly stop.
    env.clock.sleepFor(kChildEndGrace, stop);
    if (!stop.stop_requested()) env.log.line("hushbeacon: whisper-server ended while serving");
  }
  env.log.line("hushbeacon: shutting down");

  // The cancellation has killed the child (or it ended); collect how it ended.
  wg.wait();
  supervisor.join();
  Status childResult = procErrCh.take();
  if (stop.stop_requested()) {
    if (!childResult.ok() && childFirst) childResult = Error(kCanceled);
  } else if (childResult.ok()) {
    childResult = Error::wrap("whisper-server exited", Error("exit status 0"));
  }

  // A benchmark still in flight fails with the child gone; let it finish so
  // that it cannot touch the file or the record after they are withdrawn.
  benchmark.request_stop();
  benchmark.join();
  queueWatch.request_stop();
  queueWatch.join();

  std::error_code ignored;
  std::filesystem::remove(env.endpointPath, ignored);
  handle->shutdown();
  env.front.close();

  if (!childResult.ok() && !childResult.error().is(kCanceled)) return childResult;
  return Ok();
}

}  // namespace hb::service
