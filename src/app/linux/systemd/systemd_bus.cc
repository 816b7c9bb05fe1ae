#include "app/linux/systemd/systemd_bus.h"

#include <dbus/dbus.h>

namespace hb::app {
namespace {

// A busy manager can take a while; systemctl itself waits far longer.
constexpr int kCallTimeoutMs = 5000;

struct Msg {
  explicit Msg(DBusMessage* msg) : m(msg) {}
  ~Msg() {
    if (m != nullptr) dbus_message_unref(m);
  }
  Msg(const Msg&) = delete;
  Msg& operator=(const Msg&) = delete;
  DBusMessage* m;
};

struct Err {
  Err() { dbus_error_init(&e); }
  ~Err() { dbus_error_free(&e); }
  Err(const Err&) = delete;
  Err& operator=(const Err&) = delete;
  DBusError e{};
};

}  // namespace

SystemdBus::~SystemdBus() { disconnect(); }

std::string SystemdBus::userBusAddress(const std::function<const char*(const char*)>& getenv) {
  const char* session = getenv("DBUS_SESSION_BUS_ADDRESS");
  if (session != nullptr && *session != '\0') return session;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime == '/') return std::string("unix:path=") + runtime + "/bus";
  return "";
}

void SystemdBus::disconnect() {
  if (conn_ == nullptr) return;
  dbus_connection_close(conn_);
  dbus_connection_unref(conn_);
  conn_ = nullptr;
}

bool SystemdBus::connect() {
  if (conn_ != nullptr && dbus_connection_get_is_connected(conn_)) return true;
  disconnect();
  if (address_.empty()) return false;
  Err err;
  DBusConnection* c = dbus_connection_open_private(address_.c_str(), &err.e);
  if (c == nullptr) return false;
  dbus_connection_set_exit_on_disconnect(c, false);
  if (!dbus_bus_register(c, &err.e)) {
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return false;
  }
  conn_ = c;
  return true;
}

std::optional<std::string> SystemdBus::unitFileState(const std::string& unit) {
  // One retry: a kept connection may have gone stale (the manager restarted).
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!connect()) return std::nullopt;
    Msg req(dbus_message_new_method_call("org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                         "org.freedesktop.systemd1.Manager", "GetUnitFileState"));
    if (req.m == nullptr) return std::nullopt;
    dbus_message_set_auto_start(req.m, false);
    const char* name = unit.c_str();
    if (!dbus_message_append_args(req.m, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) return std::nullopt;
    Err err;
    Msg reply(dbus_connection_send_with_reply_and_block(conn_, req.m, kCallTimeoutMs, &err.e));
    if (reply.m == nullptr) {
      // The manager answered that it knows no file for the unit.
      if (dbus_error_has_name(&err.e, DBUS_ERROR_FILE_NOT_FOUND) ||
          dbus_error_has_name(&err.e, "org.freedesktop.systemd1.NoSuchUnit")) {
        return std::string();
      }
      // No manager on this bus: systemctl will tell.
      if (dbus_error_has_name(&err.e, DBUS_ERROR_SERVICE_UNKNOWN) ||
          dbus_error_has_name(&err.e, DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        return std::nullopt;
      }
      disconnect();
      continue;
    }
    const char* state = nullptr;
    Err parse;
    if (!dbus_message_get_args(reply.m, &parse.e, DBUS_TYPE_STRING, &state, DBUS_TYPE_INVALID)) return std::nullopt;
    return std::string(state);
  }
  return std::nullopt;
}

}  // namespace hb::app
