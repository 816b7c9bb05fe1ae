// Asks the systemd user manager over D-Bus (libdbus-1) for a unit's file
// state ("enabled", "disabled", ...), a fraction of a millisecond per call
// where running systemctl costs tens of milliseconds.
//
// The manager is reached on the user bus ($DBUS_SESSION_BUS_ADDRESS, else
// $XDG_RUNTIME_DIR/bus) under org.freedesktop.systemd1, or, where no user bus
// runs, directly on the manager's own socket ($XDG_RUNTIME_DIR/systemd/private,
// which systemctl uses too). One connection is kept and opened again after a
// failure. unitFileState() gives nothing when the manager cannot be asked
// (the caller then asks systemctl); a unit the manager has no file for gives "".
//
// Threading: one thread at a time (the main loop).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

struct DBusConnection;

namespace hb::app {

class SystemdBus {
 public:
  struct Address {
    std::string address;
    bool isBus = true;  // false: the manager's own socket (no bus name, no Hello)
  };

  explicit SystemdBus(std::vector<Address> addresses) : addresses_(std::move(addresses)) {}
  ~SystemdBus();
  SystemdBus(const SystemdBus&) = delete;
  SystemdBus& operator=(const SystemdBus&) = delete;

  // The user bus, then the manager's socket, from the environment.
  static std::vector<Address> userAddresses(const std::function<const char*(const char*)>& getenv);

  std::optional<std::string> unitFileState(const std::string& unit);

 private:
  bool connect();
  void disconnect();

  std::vector<Address> addresses_;
  DBusConnection* conn_ = nullptr;
  bool onBus_ = true;
};

}  // namespace hb::app
