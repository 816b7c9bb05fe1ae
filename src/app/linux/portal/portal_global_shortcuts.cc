#include "app/linux/portal/portal_global_shortcuts.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <utility>

#include "app/core/hotkeys/shortcut_trigger.h"
#include "app/linux/portal/portal_request.h"

// One entry of the portal's a(sa{sv}) shortcut lists.
struct PortalShortcut {
  QString id;
  QVariantMap properties;
};
Q_DECLARE_METATYPE(PortalShortcut)

QDBusArgument& operator<<(QDBusArgument& arg, const PortalShortcut& s) {
  arg.beginStructure();
  arg << s.id << s.properties;
  arg.endStructure();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, PortalShortcut& s) {
  arg.beginStructure();
  arg >> s.id >> s.properties;
  arg.endStructure();
  return arg;
}

namespace hb::app {

namespace {

constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRegistry = "org.freedesktop.host.portal.Registry";

QString portalName(ShortcutId id) { return QString::fromLatin1(shortcutName(id)); }

std::optional<ShortcutId> shortcutFromName(const QString& name) {
  for (ShortcutId id : {ShortcutId::hold, ShortcutId::toggle, ShortcutId::pasteLast, ShortcutId::undoLast}) {
    if (name == QLatin1String(shortcutName(id))) return id;
  }
  return std::nullopt;
}

}  // namespace

struct PortalGlobalShortcuts::Impl {
  Impl(QDBusConnection bus, ErrorHandler onError, std::function<void()> onReady)
      : caller(std::move(bus), "hb_shortcuts"), onError(std::move(onError)), onReady(std::move(onReady)) {
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<QList<PortalShortcut>>();
    caller.subscribe(kInterface, "Activated", [this](const QDBusMessage& m) { onSignal(m, ShortcutEdge::press); });
    caller.subscribe(kInterface, "Deactivated", [this](const QDBusMessage& m) { onSignal(m, ShortcutEdge::release); });
  }

  void fail(const Error& e) {
    std::string message = "GlobalShortcuts portal: " + e.message();
    if (!registerError.empty()) {
      message += " (the portal did not take our app id " + std::string(kAppId) + ": " + registerError + ")";
    }
    if (onError) onError(Error::wrapAs(message, e));
  }

  void start(unsigned attempt) {
    // A connection registers once; the portal refuses a second Register.
    if (registered) return createSession(attempt);
    // Each step checks that no newer bind() or unbind() came in between.
    caller.call(kRegistry, "Register", {QString(kAppId), QVariantMap{}},
                [this, attempt](const Result<QDBusMessage>& r) {
                  if (attempt != generation) return;
                  registered = r.ok();
                  registerError = r.ok() ? std::string() : r.error().message();
                  createSession(attempt);
                });
  }

  void createSession(unsigned attempt) {
    const QString token = caller.newToken();
    caller.request(kInterface, "CreateSession", {}, {{"session_handle_token", token}},
                   [this, attempt, token](Result<QVariantMap> r) {
                     if (attempt != generation) {
                       if (r.ok()) caller.closeSession(handleFrom(*r, token));
                       return;
                     }
                     if (!r.ok()) return fail(r.error());
                     session = handleFrom(*r, token);
                     bindShortcuts(attempt);
                   });
  }

  QString handleFrom(const QVariantMap& results, const QString& token) const {
    if (auto h = portal::stringOrPath(results.value("session_handle")); h && !h->isEmpty()) return *h;
    return caller.sessionPath(token);
  }

  void bindShortcuts(unsigned attempt) {
    QList<PortalShortcut> list;
    for (const ShortcutBinding& b : bindings) {
      QVariantMap props{{"description", QString::fromStdString(b.description)}};
      if (auto trigger = shortcutTrigger(b.hotkey)) props.insert("preferred_trigger", QString::fromStdString(*trigger));
      list.append({portalName(b.id), props});
    }
    caller.request(kInterface, "BindShortcuts",
                   {QVariant::fromValue(QDBusObjectPath(session)), QVariant::fromValue(list), QString()}, {},
                   [this, attempt](const Result<QVariantMap>& r) {
                     if (attempt != generation) return;
                     if (!r.ok()) return fail(r.error());
                     bound = true;
                     if (onReady) onReady();
                   });
  }

  void onSignal(const QDBusMessage& m, ShortcutEdge edge) {
    const QVariantList a = m.arguments();
    if (!bound || !handler || a.size() < 2) return;
    const std::optional<QString> from = portal::stringOrPath(a[0]);
    if (!from || *from != session) return;
    const std::optional<ShortcutId> id = a[1].canConvert<QString>() ? shortcutFromName(a[1].toString()) : std::nullopt;
    if (!id) return;
    handler(*id, edge);
  }

  void stop() {
    ++generation;
    bound = false;
    handler = nullptr;
    caller.closeSession(session);
    session.clear();
  }

  portal::PortalCaller caller;
  ErrorHandler onError;
  std::function<void()> onReady;
  std::vector<ShortcutBinding> bindings;
  Handler handler;
  QString session;
  std::string registerError;
  unsigned generation = 0;
  bool registered = false;
  bool bound = false;
};

PortalGlobalShortcuts::PortalGlobalShortcuts(QDBusConnection bus, ErrorHandler onError, std::function<void()> onReady)
    : impl_(std::make_unique<Impl>(std::move(bus), std::move(onError), std::move(onReady))) {}

PortalGlobalShortcuts::~PortalGlobalShortcuts() { impl_->stop(); }

void PortalGlobalShortcuts::bind(const std::vector<ShortcutBinding>& bindings, Handler handler) {
  impl_->stop();
  impl_->bindings = bindings;
  impl_->handler = std::move(handler);
  impl_->start(impl_->generation);
}

void PortalGlobalShortcuts::unbind() { impl_->stop(); }

QString PortalGlobalShortcuts::sessionHandle() const { return impl_->session; }

}  // namespace hb::app
