#include "app/core/local_server/supervised_daemon.h"

#include <algorithm>

#include "base/files.h"
#include "base/strings.h"

namespace hb::app {

namespace {
constexpr std::string_view kCategory = "server";
}

std::shared_ptr<SupervisedDaemon> SupervisedDaemon::create(Env env) {
  return std::shared_ptr<SupervisedDaemon>(new SupervisedDaemon(std::move(env)));
}

SupervisedDaemon::~SupervisedDaemon() {
  cancelTimer(restartTimer_);
  cancelTimer(killTimer_);
  // The handle kills and reaps a child that still runs.
  child_.reset();
}

void SupervisedDaemon::cancelTimer(std::optional<TimerId>& timer) {
  if (timer) env_.loop.cancel(*timer);
  timer.reset();
}

std::optional<int> SupervisedDaemon::childPid() const {
  if (!child_) return std::nullopt;
  return child_->pid();
}

ServiceStatus SupervisedDaemon::status() {
  if (env_.argv.empty() || !isRegularFile(env_.argv[0])) return ServiceStatus::notFound;
  return registered() ? ServiceStatus::enabled : ServiceStatus::notRegistered;
}

Status SupervisedDaemon::registerService() {
  if (env_.argv.empty() || !isRegularFile(env_.argv[0])) {
    return Error("the server program was not found" + (env_.argv.empty() ? "" : " at " + env_.argv[0]));
  }
  if (Status saved = env_.state.setFlag(StateStore::kSupervisedKey, true); !saved.ok()) return saved;
  delay_ = kFirstDelay;
  // A child waiting for its restart starts now; one still on its way out is
  // replaced when it has gone (onChildExit).
  if (restartTimer_) {
    cancelTimer(restartTimer_);
    startChild();
  } else if (!child_) {
    startChild();
  }
  return Ok();
}

Status SupervisedDaemon::unregisterService() {
  Status saved = env_.state.setFlag(StateStore::kSupervisedKey, false);
  cancelTimer(restartTimer_);
  if (child_ && !stopping_) {
    env_.log.write(LogLevel::info, kCategory, strformat("stopping the local server (pid %d)", child_->pid()));
    stopping_ = true;
    child_->terminate();
    std::weak_ptr<SupervisedDaemon> weak = weak_from_this();
    const std::uint64_t generation = generation_;
    killTimer_ = env_.loop.postAfter(env_.stopGrace, [weak, generation] {
      auto self = weak.lock();
      if (!self) return;
      self->killTimer_.reset();
      if (self->child_ && self->generation_ == generation) self->child_->kill();
    });
  }
  return saved;
}

void SupervisedDaemon::resume() {
  if (registered() && !child_ && !restartTimer_) startChild();
}

void SupervisedDaemon::shutdown() {
  cancelTimer(restartTimer_);
  cancelTimer(killTimer_);
  if (!child_) return;
  child_->terminate();
  if (!child_->waitFor(env_.stopGrace)) child_->kill();
  child_.reset();
  ++generation_;  // its exit report, still on its way, is stale
  stopping_ = false;
}

void SupervisedDaemon::startChild() {
  const std::uint64_t generation = ++generation_;
  std::weak_ptr<SupervisedDaemon> weak = weak_from_this();
  auto started = env_.launcher.start(env_.argv, [weak, generation](const std::string& how) {
    if (auto self = weak.lock()) self->onChildExit(generation, how);
  });
  stopping_ = false;
  startedAt_ = env_.loop.now();
  if (!started.ok()) {
    env_.log.write(LogLevel::error, kCategory, "could not start the local server: " + started.error().message());
    // Treated like a child that ended at once: try again after the delay.
    onChildExit(generation, started.error().message());
    return;
  }
  child_ = std::move(started.value());
  env_.log.write(LogLevel::info, kCategory, strformat("started the local server (pid %d)", child_->pid()));
}

void SupervisedDaemon::onChildExit(std::uint64_t generation, const std::string& how) {
  if (generation != generation_) return;
  const bool wasStopped = stopping_;
  child_.reset();
  stopping_ = false;
  cancelTimer(killTimer_);
  if (!registered()) return;
  if (wasStopped) {
    // Registered again while the old child was ending: start the new one now.
    startChild();
    return;
  }
  if (env_.loop.now() - startedAt_ >= kStableUptime) delay_ = kFirstDelay;
  env_.log.write(LogLevel::error, kCategory,
                 strformat("the local server ended (%s); starting it again in %lld ms", how.c_str(),
                           static_cast<long long>(delay_.count())));
  std::weak_ptr<SupervisedDaemon> weak = weak_from_this();
  restartTimer_ = env_.loop.postAfter(delay_, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->restartTimer_.reset();
    if (self->registered() && !self->child_) self->startChild();
  });
  delay_ = std::min(delay_ * 2, kMaxDelay);
}

}  // namespace hb::app
