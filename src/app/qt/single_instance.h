// SingleInstance: one desktop client per user session.
//
// The first start takes an exclusive lock on "instance.lock" in the user's
// private runtime folder ($XDG_RUNTIME_DIR/hushbeacon, made 0700 and checked
// to belong to the user; see app/linux/xdg/runtime_folder.h) and listens on "instance.sock" beside it. A later
// start finds the lock taken, asks the first one to show itself over the
// socket, and is told to exit. The lock dies with the process, so a crash
// leaves nothing stale behind that could keep the client from starting.
//
// Threading: GUI thread only.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

#include "base/error.h"

class QLocalServer;

namespace hb::app::qt {

class SingleInstance final : public QObject {
 public:
  enum class Outcome { first, alreadyRunning };

  // `runtimeDir` is the user's private runtime folder, made and checked
  // (userRuntimeFolder() of app/linux/xdg/runtime_folder.h).
  explicit SingleInstance(QString runtimeDir);
  ~SingleInstance() override;

  // Takes the lock, or tells the running instance to show itself.
  Result<Outcome> claim();
  // Called when a later start asks us to show ourselves.
  void onPresentRequest(std::function<void()> handler) { present_ = std::move(handler); }

 private:
  QString dir_;
  int lockFd_ = -1;
  QLocalServer* server_ = nullptr;
  std::function<void()> present_;
};

}  // namespace hb::app::qt
