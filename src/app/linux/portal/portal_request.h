// PortalCaller: the desktop portal's Request/Response pattern over QtDBus,
// shared by the portal adapters.
//
// A portal method that needs the user or the desktop returns at once with the
// path of a Request object and answers later with that object's Response
// signal (code 0 success, 1 the user cancelled, 2 ended otherwise, and a map
// of results). The request path is known in advance from our unique bus name
// and a handle_token of ours, so request() subscribes to the Response before
// it calls, and no answer can slip past.
//
// Errors are values: a D-Bus error reply or a non-zero response code reaches
// the callback as an Error naming the method ("CreateSession: An app id is
// required").
//
// Threading: the thread that owns the Qt event loop (our main loop); replies
// and signals arrive as Qt events on it.
// Ownership: callbacks run only while the caller lives; destroying it drops
// every pending request and signal subscription silently.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace hb::app::portal {

inline constexpr const char* kService = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";

// Calls a std::function for each D-Bus message it is connected to.
class SignalRelay final : public QObject {
  Q_OBJECT
 public:
  explicit SignalRelay(std::function<void(const QDBusMessage&)> f, QObject* parent = nullptr)
      : QObject(parent), f_(std::move(f)) {}
  void set(std::function<void(const QDBusMessage&)> f) { f_ = std::move(f); }
 public Q_SLOTS:
  void handle(const QDBusMessage& message) {
    if (f_) f_(message);
  }

 private:
  std::function<void(const QDBusMessage&)> f_;
};

class PortalCaller {
 public:
  using Done = std::function<void(Result<QVariantMap>)>;
  using CallDone = std::function<void(Result<QDBusMessage>)>;

  // `prefix` makes our tokens recognisable on the bus ("hb_shortcuts").
  PortalCaller(QDBusConnection bus, std::string prefix);
  ~PortalCaller();
  PortalCaller(const PortalCaller&) = delete;
  PortalCaller& operator=(const PortalCaller&) = delete;

  QDBusConnection& bus() { return bus_; }
  // A token never used before by this process.
  QString newToken();
  // The path the portal gives the session created with `token`.
  QString sessionPath(const QString& token) const;

  // Calls interface.method(args..., options + handle_token) on the portal and
  // hands `done` the Response's results.
  void request(const QString& interface, const QString& method, QVariantList args, QVariantMap options, Done done);
  // A plain call; `done` gets the reply message or the error.
  void call(const QString& interface, const QString& method, const QVariantList& args, CallDone done,
            const QString& path = kPath);
  // A call whose answer nobody waits for (the input notifications).
  void send(const QString& interface, const QString& method, const QVariantList& args, const QString& path = kPath);
  // Subscribes `handler` to a portal signal on kPath for as long as the caller lives.
  bool subscribe(const QString& interface, const QString& name, std::function<void(const QDBusMessage&)> handler);
  // Asks the portal to close a session, without waiting.
  void closeSession(const QString& sessionHandle);

 private:
  QString senderPart() const;
  QDBusConnection bus_;
  std::string prefix_;
  unsigned next_ = 0;
  // Parent of every relay and watcher, so they die with the caller.
  std::unique_ptr<QObject> context_;
};

// The version a portal interface reports ("org.freedesktop.portal.RemoteDesktop"),
// absent when no portal answers within `timeoutMs` or it lacks the interface:
// the capability check before choosing a portal backend. Blocks the caller.
std::optional<unsigned> interfaceVersion(QDBusConnection& bus, const QString& interface, int timeoutMs = 500);

// Field readers for replies, which must not trust what arrives.
std::optional<QString> stringOrPath(const QVariant& v);
QVariantMap mapArgument(const QVariant& v);
// "the user cancelled" etc. for Response codes other than 0.
std::string responseCodeText(unsigned code);

}  // namespace hb::app::portal
