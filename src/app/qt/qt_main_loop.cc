/*
 * Runs posted tasks and timers on the thread that owns this QObject. TimerIds are handed out under
 * the mutex. schedule() either creates the QTimer at once, when called on the loop thread, or
 * posts a task that creates it. cancel() from another thread is posted the same way. An id
 * cancelled while its creation task was still queued goes into cancelledEarly_, and startTimer
 * then drops it without making a timer. A one-shot timer removes itself before its task runs.
 */
#include "app/qt/qt_main_loop.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

namespace hb::app::qt {

QtMainLoop::QtMainLoop() = default;

QtMainLoop::~QtMainLoop() {
  // The timers are children of this object and are deleted here directly. Tasks still queued die
  // unrun with the object.
  for (auto& [id, timer] : timers_) {
    timer->stop();
    delete timer;
  }
}

bool QtMainLoop::onLoopThread() const { return QThread::currentThread() == thread(); }

void QtMainLoop::post(Task task) {
  // A queued functor call is Qt's thread-safe way onto the owning thread.
  QMetaObject::invokeMethod(
      this, [t = std::move(task)] { t(); }, Qt::QueuedConnection);
}

TimerId QtMainLoop::postAfter(std::chrono::milliseconds delay, Task task) {
  return schedule(delay, false, std::move(task));
}

TimerId QtMainLoop::every(std::chrono::milliseconds period, Task task) {
  return schedule(period, true, std::move(task));
}

TimerId QtMainLoop::schedule(std::chrono::milliseconds delay, bool repeat, Task task) {
  TimerId id;
  const bool here = onLoopThread();
  {
    std::lock_guard lock(mu_);
    id = nextId_++;
    // The id is noted under the same lock that hands it out. A cancel() that runs before the
    // posted creation then finds it in notStarted_.
    if (!here) notStarted_.insert(id);
  }
  if (here) {
    startTimer(id, delay, repeat, std::move(task));
  } else {
    post([this, id, delay, repeat, t = std::move(task)]() mutable { startTimer(id, delay, repeat, std::move(t)); });
  }
  return id;
}

void QtMainLoop::startTimer(TimerId id, std::chrono::milliseconds delay, bool repeat, Task task) {
  {
    std::lock_guard lock(mu_);
    notStarted_.erase(id);
    // A cancel that arrived while the creation was queued wins. No timer is made, and both sets
    // forget the id.
    if (cancelledEarly_.erase(id) > 0) return;
  }
  auto* timer = new QTimer(this);
  timer->setSingleShot(!repeat);
  timer->setTimerType(Qt::PreciseTimer);
  timers_[id] = timer;
  connect(timer, &QTimer::timeout, this, [this, id, repeat, t = std::move(task)] {
    if (!repeat) stopTimer(id);  // forget it first: the task may schedule anew
    // Run a copy: a repeating task may cancel its own timer, which destroys
    // the lambda that holds the original.
    Task run = t;
    run();
  });
  timer->start(delay);
}

void QtMainLoop::stopTimer(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  QTimer* timer = it->second;
  timers_.erase(it);
  timer->stop();
  // deleteLater is used here, not delete, because stopTimer also runs inside this timer's own
  // timeout handler. Deleting the timer at once would free the lambda that is running.
  timer->deleteLater();
}

void QtMainLoop::cancel(TimerId id) {
  if (!onLoopThread()) {
    post([this, id] { cancel(id); });
    return;
  }
  // A live timer stops at once. If the id is unknown, or belongs to a one-shot timer that already
  // fired, it is absent from notStarted_ as well, so the call does nothing.
  if (timers_.count(id) > 0) {
    stopTimer(id);
    return;
  }
  std::lock_guard lock(mu_);
  if (notStarted_.count(id) > 0) cancelledEarly_.insert(id);
}

std::chrono::steady_clock::time_point QtMainLoop::now() const { return std::chrono::steady_clock::now(); }

}  // namespace hb::app::qt
