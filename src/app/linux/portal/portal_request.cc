#include "app/linux/portal/portal_request.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <utility>

namespace hb::app::portal {

namespace {
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
}

PortalCaller::PortalCaller(QDBusConnection bus, std::string prefix)
    : bus_(std::move(bus)), prefix_(std::move(prefix)), context_(std::make_unique<QObject>()) {}

PortalCaller::~PortalCaller() = default;

QString PortalCaller::newToken() {
  return QString::fromStdString(prefix_) + QString::number(QCoreApplication::applicationPid()) + "_" +
         QString::number(++next_);
}

QString PortalCaller::senderPart() const {
  // ":1.42" -> "1_42", as the portal names per-sender objects.
  QString name = bus_.baseService();
  if (name.startsWith(':')) name.remove(0, 1);
  return name.replace('.', '_');
}

QString PortalCaller::sessionPath(const QString& token) const {
  return QString(kPath) + "/session/" + senderPart() + "/" + token;
}

void PortalCaller::request(const QString& interface, const QString& method, QVariantList args, QVariantMap options,
                           Done done) {
  const QString token = newToken();
  const QString path = QString(kPath) + "/request/" + senderPart() + "/" + token;
  options.insert("handle_token", token);
  args.append(options);
  auto shared = std::make_shared<Done>(std::move(done));
  auto answered = std::make_shared<bool>(false);
  const std::string name = method.toStdString();
  // The relay lives until the Response or the error reply, whichever comes first.
  auto* relay = new SignalRelay(nullptr, context_.get());
  auto finish = [shared, answered, relay](Result<QVariantMap> r) {
    if (*answered) return;
    *answered = true;
    relay->deleteLater();
    (*shared)(std::move(r));
  };
  relay->set([finish, name](const QDBusMessage& m) {
    const QVariantList a = m.arguments();
    if (a.size() < 2 || !a[0].canConvert<uint>()) {
      finish(Error(name + ": malformed Response"));
      return;
    }
    const unsigned code = a[0].toUInt();
    if (code != 0) {
      finish(Error(name + ": " + responseCodeText(code)));
      return;
    }
    finish(mapArgument(a[1]));
  });
  bus_.connect(kService, path, kRequestInterface, "Response", relay, SLOT(handle(QDBusMessage)));

  QDBusMessage msg = QDBusMessage::createMethodCall(kService, kPath, interface, method);
  msg.setArguments(args);
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(msg), context_.get());
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context_.get(),
                   [this, watcher, finish, name, path, relay, answered](QDBusPendingCallWatcher*) {
                     watcher->deleteLater();
                     const QDBusMessage reply = watcher->reply();
                     if (reply.type() == QDBusMessage::ErrorMessage) {
                       finish(Error(name + ": " + reply.errorMessage().toStdString()));
                       return;
                     }
                     // A portal that names the request differently is followed there too.
                     const QVariantList a = reply.arguments();
                     if (!*answered && !a.isEmpty()) {
                       if (auto handle = stringOrPath(a[0]); handle && *handle != path) {
                         bus_.connect(kService, *handle, kRequestInterface, "Response", relay,
                                      SLOT(handle(QDBusMessage)));
                       }
                     }
                   });
}

void PortalCaller::call(const QString& interface, const QString& method, const QVariantList& args, CallDone done,
                        const QString& path) {
  QDBusMessage msg = QDBusMessage::createMethodCall(kService, path, interface, method);
  msg.setArguments(args);
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(msg), context_.get());
  const std::string name = method.toStdString();
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context_.get(),
                   [watcher, done = std::move(done), name](QDBusPendingCallWatcher*) {
                     watcher->deleteLater();
                     const QDBusMessage reply = watcher->reply();
                     if (reply.type() == QDBusMessage::ErrorMessage) {
                       done(Error(name + ": " + reply.errorMessage().toStdString()));
                       return;
                     }
                     done(reply);
                   });
}

void PortalCaller::send(const QString& interface, const QString& method, const QVariantList& args,
                        const QString& path) {
  QDBusMessage msg = QDBusMessage::createMethodCall(kService, path, interface, method);
  msg.setArguments(args);
  bus_.send(msg);
}

bool PortalCaller::subscribe(const QString& interface, const QString& name,
                             std::function<void(const QDBusMessage&)> handler) {
  auto* relay = new SignalRelay(std::move(handler), context_.get());
  return bus_.connect(kService, kPath, interface, name, relay, SLOT(handle(QDBusMessage)));
}

void PortalCaller::closeSession(const QString& sessionHandle) {
  if (sessionHandle.isEmpty()) return;
  send(kSessionInterface, "Close", {}, sessionHandle);
}

std::optional<unsigned> interfaceVersion(QDBusConnection& bus, const QString& interface, int timeoutMs) {
  QDBusMessage msg = QDBusMessage::createMethodCall(kService, kPath, "org.freedesktop.DBus.Properties", "Get");
  msg.setArguments({interface, QString("version")});
  const QDBusMessage reply = bus.call(msg, QDBus::Block, timeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  // The value comes wrapped in a variant.
  const QVariant value = reply.arguments().front().value<QDBusVariant>().variant();
  bool ok = false;
  const unsigned version = value.toUInt(&ok);
  if (!ok) return std::nullopt;
  return version;
}

std::optional<QString> stringOrPath(const QVariant& v) {
  if (v.metaType() == QMetaType::fromType<QDBusObjectPath>()) return v.value<QDBusObjectPath>().path();
  if (v.metaType() == QMetaType::fromType<QString>()) return v.toString();
  return std::nullopt;
}

QVariantMap mapArgument(const QVariant& v) {
  if (v.metaType() == QMetaType::fromType<QVariantMap>()) return v.toMap();
  if (v.metaType() == QMetaType::fromType<QDBusArgument>()) {
    const QDBusArgument arg = v.value<QDBusArgument>();
    if (arg.currentType() == QDBusArgument::MapType) return qdbus_cast<QVariantMap>(arg);
  }
  return {};
}

std::string responseCodeText(unsigned code) {
  if (code == 1) return "the request was cancelled by the user";
  if (code == 2) return "the request was ended without the user's consent";
  return "the request failed (response code " + std::to_string(code) + ")";
}

}  // namespace hb::app::portal
