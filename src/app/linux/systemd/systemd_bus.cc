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

std::vector<SystemdBus::Address> SystemdBus::userAddresses(const std::function<const char*(const char*)>& getenv) {
  std::vector<Address> out;
  const char* session = getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (session != nullptr && *session != '\0') {
    out.push_back({session, true});
  } else if (runtime != nullptr && *runtime == '/') {
    out.push_back({std::string("unix:path=") + runtime + "/bus", true});
  }
  if (runtime != nullptr && *runtime == '/')
    out.push_back({std::string("unix:path=") + runtime + "/systemd/private", false});
  return out;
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
  for (const Address& a : addresses_) {
    Err err;
    DBusConnection* c = dbus_connection_open_private(a.address.c_str(), &err.e);
    if (c == nullptr) continue;
    dbus_connection_set_exit_on_disconnect(c, false);
    if (a.isBus && !dbus_bus_register(c, &err.e)) {
      dbus_connection_close(c);
      dbus_connection_unref(c);
      continue;
    }
    conn_ = c;
    onBus_ = a.isBus;
    return true;
  }
  return false;
}

std::optional<std::string> SystemdBus::unitFileState(const std::string& unit) {
  // One retry: a kept connection may have gone stale (the manager restarted).
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!connect()) return std::nullopt;
    Msg req(dbus_message_new_method_call(onBus_ ? "org.freedesktop.systemd1" : nullptr, "/org/freedesktop/systemd1",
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
