/*
 * Asks systemd's user manager, over one private libdbus connection, for a unit's file state and
 * active state. Msg and Err are scope guards that unref a message and free a DBusError on every
 * return path. connect() opens the connection lazily and reuses it while it stays connected.
 * call() sends one blocking request, with one retry after dropping a broken connection. It sorts
 * failures into "no manager answered" (empty error name) and "the manager answered with an error"
 * (name kept). unitFileState and activeState build the Manager calls and map known error names
 * onto "" and "inactive".
 */
#include "app/linux/systemd/systemd_bus.h"

#include <dbus/dbus.h>

#include <string_view>

namespace hb::app {
namespace {

// A busy manager can take a while; systemctl itself waits far longer.
constexpr int kCallTimeoutMs = 5000;

// Holds a possibly null message, from a failed allocation or a failed call, and then does nothing
// on destruction.
struct Msg {
  explicit Msg(DBusMessage* msg) : m(msg) {}
  ~Msg() {
    if (m != nullptr) dbus_message_unref(m);
  }
  Msg(const Msg&) = delete;
  Msg& operator=(const Msg&) = delete;
  DBusMessage* m;
};

// A DBusError must be initialized before use and freed afterwards; Err does both so that early
// returns leak no error message.
struct Err {
  Err() { dbus_error_init(&e); }
  ~Err() { dbus_error_free(&e); }
  Err(const Err&) = delete;
  Err& operator=(const Err&) = delete;
  DBusError e{};
};

}  // namespace

SystemdBus::~SystemdBus() { disconnect(); }

// A non-empty session address is used as it stands. Otherwise only an absolute runtime folder
// counts: "/run/user/1000" gives "unix:path=/run/user/1000/bus", while a relative or unset value
// gives "".
std::string SystemdBus::userBusAddress(const std::function<const char*(const char*)>& getenv) {
  const char* session = getenv("DBUS_SESSION_BUS_ADDRESS");
  if (session != nullptr && *session != '\0') return session;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime == '/') return std::string("unix:path=") + runtime + "/bus";
  return "";
}

void SystemdBus::disconnect() {
  if (conn_ == nullptr) return;
  // A private connection has to be closed before its last reference is dropped.
  dbus_connection_close(conn_);
  dbus_connection_unref(conn_);
  conn_ = nullptr;
}

bool SystemdBus::connect() {
  if (conn_ != nullptr && dbus_connection_get_is_connected(conn_)) return true;
  disconnect();
  if (address_.empty()) return false;
  Err err;
  // Private, so the connection is not shared with other libdbus users in the process and this
  // class may close it.
  DBusConnection* c = dbus_connection_open_private(address_.c_str(), &err.e);
  if (c == nullptr) return false;
  // Otherwise libdbus would end the whole process when the bus goes away.
  dbus_connection_set_exit_on_disconnect(c, false);
  // The Hello registration is needed before any method call on a message bus.
  if (!dbus_bus_register(c, &err.e)) {
    dbus_connection_close(c);
    dbus_connection_unref(c);
    return false;
  }
  conn_ = c;
  return true;
}

DBusMessage* SystemdBus::call(DBusMessage* request, std::string& errorName) {
  errorName.clear();
  // One retry: a kept connection may have gone stale (the manager restarted).
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!connect()) return nullptr;
    Err err;
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn_, request, kCallTimeoutMs, &err.e);
    if (reply != nullptr) return reply;
    // No manager on this bus: systemctl will tell.
    if (dbus_error_has_name(&err.e, DBUS_ERROR_SERVICE_UNKNOWN) ||
        dbus_error_has_name(&err.e, DBUS_ERROR_NAME_HAS_NO_OWNER)) {
      return nullptr;
    }
    // The manager answered with an error of its own.
    if (err.e.name != nullptr && std::string_view(err.e.name).starts_with("org.freedesktop.systemd1.")) {
      errorName = err.e.name;
      return nullptr;
    }
    // GetUnitFileState reports a unit with no file under this generic name, so it is kept too.
    if (dbus_error_has_name(&err.e, DBUS_ERROR_FILE_NOT_FOUND)) {
      errorName = err.e.name;
      return nullptr;
    }
    // Anything else, such as a timeout or a dropped link, closes the connection so that the next
    // attempt reconnects. After two such failures the error name stays empty.
    disconnect();
  }
  return nullptr;
}

std::optional<std::string> SystemdBus::unitFileState(const std::string& unit) {
  Msg req(dbus_message_new_method_call("org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                       "org.freedesktop.systemd1.Manager", "GetUnitFileState"));
  if (req.m == nullptr) return std::nullopt;
  // With auto-start off, the call does not start a service just to answer.
  dbus_message_set_auto_start(req.m, false);
  const char* name = unit.c_str();
  // libdbus takes the address of the string pointer, not the pointer itself.
  if (!dbus_message_append_args(req.m, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) return std::nullopt;
  std::string errorName;
  Msg reply(call(req.m, errorName));
  if (reply.m == nullptr) {
    // The manager answered that it knows no file for the unit.
    if (errorName == DBUS_ERROR_FILE_NOT_FOUND || errorName == "org.freedesktop.systemd1.NoSuchUnit") {
      // An empty string, rather than absent, tells the caller that the manager answered but knows
      // no file.
      return std::string();
    }
    return std::nullopt;
  }
  const char* state = nullptr;
  Err parse;
  if (!dbus_message_get_args(reply.m, &parse.e, DBUS_TYPE_STRING, &state, DBUS_TYPE_INVALID)) return std::nullopt;
  return std::string(state);
}

std::optional<std::string> SystemdBus::activeState(const std::string& unit) {
  // GetUnit finds only a loaded unit (it does not load one, unlike
  // LoadUnit); a unit that is not loaded is not running either.
  Msg find(dbus_message_new_method_call("org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                        "org.freedesktop.systemd1.Manager", "GetUnit"));
  if (find.m == nullptr) return std::nullopt;
  dbus_message_set_auto_start(find.m, false);
  const char* name = unit.c_str();
  if (!dbus_message_append_args(find.m, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) return std::nullopt;
  std::string errorName;
  Msg found(call(find.m, errorName));
  if (found.m == nullptr) {
    // GetUnit knows only loaded units, so a missing one counts as not running.
    if (errorName == "org.freedesktop.systemd1.NoSuchUnit") return std::string("inactive");
    return std::nullopt;
  }
  const char* path = nullptr;
  Err parse;
  if (!dbus_message_get_args(found.m, &parse.e, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID)) {
    return std::nullopt;
  }
  // `path` points into the reply held by `found`, which stays alive until the end of the function.
  Msg get(dbus_message_new_method_call("org.freedesktop.systemd1", path, "org.freedesktop.DBus.Properties", "Get"));
  if (get.m == nullptr) return std::nullopt;
  dbus_message_set_auto_start(get.m, false);
  const char* interface = "org.freedesktop.systemd1.Unit";
  const char* property = "ActiveState";
  if (!dbus_message_append_args(get.m, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID)) {
    return std::nullopt;
  }
  Msg value(call(get.m, errorName));
  // The unit was unloaded between the two calls (garbage-collected once it stopped).
  if (value.m == nullptr) return errorName.empty() ? std::nullopt : std::optional<std::string>("inactive");
  DBusMessageIter args;
  DBusMessageIter variant;
  // Properties.Get replies with a single variant; only a string inside it is accepted.
  if (!dbus_message_iter_init(value.m, &args) || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_VARIANT) {
    return std::nullopt;
  }
  dbus_message_iter_recurse(&args, &variant);
  if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_STRING) return std::nullopt;
  const char* state = nullptr;
  dbus_message_iter_get_basic(&variant, &state);
  // The string belongs to the reply, so it is copied before `value` unrefs that reply.
  return std::string(state);
}

}  // namespace hb::app
