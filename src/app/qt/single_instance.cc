/*
 * Keeps one client running per user. claim() tries a non-blocking exclusive lock on the lock file.
 * If another process holds it, claim() sends that process "present" over the local socket and
 * reports alreadyRunning. Otherwise it listens on the socket and calls the handler for each
 * "present" a later start sends.
 */
#include "app/qt/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/linux/xdg/runtime_folder.h"
#include "base/strings.h"

namespace hb::app::qt {

SingleInstance::SingleInstance(QString runtimeDir) : dir_(std::move(runtimeDir)) {}

SingleInstance::~SingleInstance() {
  delete server_;
  if (lockFd_ >= 0) ::close(lockFd_);
}

Result<SingleInstance::Outcome> SingleInstance::claim() {
  const QByteArray lockPath = (dir_ + QStringLiteral("/") + QString::fromLatin1(kInstanceLockName)).toLocal8Bit();
  const QString sockPath = dir_ + QStringLiteral("/instance.sock");
  lockFd_ = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd_ < 0) return Error(strformat("open %s: %s", lockPath.constData(), std::strerror(errno)));
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK; any other errno is a real error.
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return Error(strformat("lock %s: %s", lockPath.constData(), std::strerror(errno)));
    ::close(lockFd_);
    // Reset to -1 so the destructor does not close it again.
    lockFd_ = -1;
    QLocalSocket peer;
    peer.connectToServer(sockPath);
    // A failed connect is ignored; the result is alreadyRunning either way.
    if (peer.waitForConnected(1000)) {
      peer.write("present\n");
      peer.waitForBytesWritten(1000);
      peer.disconnectFromServer();
    }
    return Outcome::alreadyRunning;
  }
  // We hold the lock: whatever socket is there is left over from a crash.
  QLocalServer::removeServer(sockPath);
  server_ = new QLocalServer();
  // UserAccessOption limits the socket to the same user.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(sockPath)) {
    return Error(
        strformat("listen on %s: %s", sockPath.toStdString().c_str(), server_->errorString().toStdString().c_str()));
  }
  connect(server_, &QLocalServer::newConnection, this, [this] {
    // One signal may stand for several queued connections, so drain them all.
    while (QLocalSocket* s = server_->nextPendingConnection()) {
      connect(s, &QLocalSocket::readyRead, this, [this, s] {
        // One short line is all a peer ever says; anything else is dropped.
        const QByteArray line = s->readLine(64).trimmed();
        if (line == "present" && present_) present_();
        s->disconnectFromServer();
      });
      connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
    }
  });
  return Outcome::first;
}

}  // namespace hb::app::qt
