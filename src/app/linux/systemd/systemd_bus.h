// Asks the systemd user manager over D-Bus (libdbus-1) for a unit's file
// state ("enabled", "disabled", ...) and whether it runs, a fraction of a millisecond per call
// where running systemctl costs tens of milliseconds.
//
// The manager is reached on the user bus ($DBUS_SESSION_BUS_ADDRESS, else
// $XDG_RUNTIME_DIR/bus) under org.freedesktop.systemd1. (Its own socket,
// $XDG_RUNTIME_DIR/systemd/private, is no public interface, and a libdbus
// client's first call on it was seen to go unanswered.) One connection is
// kept and opened again after a failure. unitFileState() gives nothing when the manager cannot be asked
// (the caller then asks systemctl); a unit the manager has no file for gives "".
//
// Threading: one thread at a time (the main loop).
#pragma once

#include <functional>
#include <optional>
#include <string>

struct DBusConnection;
struct DBusMessage;

namespace hb::app {

class SystemdBus {
 public:
  // `address`: a D-Bus address; empty: never asks.
  explicit SystemdBus(std::string address) : address_(std::move(address)) {}
  ~SystemdBus();
  SystemdBus(const SystemdBus&) = delete;
  SystemdBus& operator=(const SystemdBus&) = delete;

  // The user bus's address from the environment; empty when there is none.
  static std::string userBusAddress(const std::function<const char*(const char*)>& getenv);

  std::optional<std::string> unitFileState(const std::string& unit);

  // The unit's ActiveState ("active", "activating", "failed", ...): "inactive"
  // for a unit the manager has not loaded; absent when the manager cannot be
  // asked.
  std::optional<std::string> activeState(const std::string& unit);

 private:
  bool connect();
  void disconnect();
  // Sends `request` and waits for its reply (retried once on a fresh
  // connection). Gives the reply (the caller unrefs it), or nullptr with the
  // name of the D-Bus error in `errorName` (empty when no manager answered).
  DBusMessage* call(DBusMessage* request, std::string& errorName);

  std::string address_;
  DBusConnection* conn_ = nullptr;
};

}  // namespace hb::app
