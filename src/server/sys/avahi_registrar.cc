#include "sys/avahi_registrar.h"

#include <dbus/dbus.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/strings.h"

namespace hb::sys {
namespace {

constexpr const char* kBus = "org.freedesktop.DBus";  // the bus daemon's name, and the sender of its signals
constexpr const char* kAvahi = "org.freedesktop.Avahi";
constexpr const char* kServer = "org.freedesktop.Avahi.Server";
constexpr const char* kGroup = "org.freedesktop.Avahi.EntryGroup";
constexpr int kCallTimeoutMs = 5000;
constexpr std::int32_t kIfUnspec = -1;
constexpr std::int32_t kProtoUnspec = -1;
// EntryGroup states as avahi reports them in StateChanged.
constexpr std::int32_t kGroupEstablished = 2;
constexpr std::int32_t kGroupCollision = 3;
constexpr std::int32_t kGroupFailure = 4;

// Owns one reference to a message.
struct Msg {
  DBusMessage* m = nullptr;
  explicit Msg(DBusMessage* msg = nullptr) : m(msg) {}
  Msg(Msg&& o) noexcept : m(o.m) { o.m = nullptr; }
  Msg& operator=(Msg&& o) noexcept {
    std::swap(m, o.m);
    return *this;
  }
  Msg(const Msg&) = delete;
  ~Msg() {
    if (m) dbus_message_unref(m);
  }
};

// A method call with arguments appended by `fill`, sent and waited for.
template <class Fill>
Result<Msg> call(DBusConnection* conn, const char* dest, const char* path, const char* iface, const char* method,
                 Fill&& fill) {
  Msg req(dbus_message_new_method_call(dest, path, iface, method));
  if (!req.m) return Error("out of memory");
  dbus_message_set_auto_start(req.m, false);  // never start avahi-daemon by asking it something
  DBusMessageIter it;
  dbus_message_iter_init_append(req.m, &it);
  if (!fill(it)) return Error(strformat("%s: out of memory", method));
  DBusError err;
  dbus_error_init(&err);
  Msg reply(dbus_connection_send_with_reply_and_block(conn, req.m, kCallTimeoutMs, &err));
  if (!reply.m) {
    std::string what = strformat("%s: %s", method, err.message ? err.message : "no reply");
    dbus_error_free(&err);
    return Error(what);
  }
  return reply;
}

Result<Msg> callNoArgs(DBusConnection* conn, const char* dest, const char* path, const char* iface,
                       const char* method) {
  return call(conn, dest, path, iface, method, [](DBusMessageIter&) { return true; });
}

// The reply's single argument of basic type `type` (a string or an object path).
Result<std::string> stringReply(const Msg& reply, int type, const char* method) {
  DBusError err;
  dbus_error_init(&err);
  const char* s = nullptr;
  if (!dbus_message_get_args(reply.m, &err, type, &s, DBUS_TYPE_INVALID)) {
    std::string what = strformat("%s: %s", method, err.message ? err.message : "bad reply");
    dbus_error_free(&err);
    return Error(what);
  }
  return std::string(s);
}

bool appendString(DBusMessageIter& it, const std::string& s) {
  const char* p = s.c_str();
  return dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &p);
}

bool appendInt(DBusMessageIter& it, std::int32_t v) { return dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &v); }

bool appendUint(DBusMessageIter& it, std::uint32_t v) {
  return dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &v);
}

// TXT strings as avahi takes them: an array of byte arrays, in order.
bool appendTxt(DBusMessageIter& it, const std::vector<std::string>& txt) {
  DBusMessageIter outer;
  if (!dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "ay", &outer)) return false;
  for (const std::string& s : txt) {
    DBusMessageIter bytes;
    if (!dbus_message_iter_open_container(&outer, DBUS_TYPE_ARRAY, "y", &bytes)) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    if (!dbus_message_iter_append_fixed_array(&bytes, DBUS_TYPE_BYTE, &p, static_cast<int>(s.size()))) return false;
    if (!dbus_message_iter_close_container(&outer, &bytes)) return false;
  }
  return dbus_message_iter_close_container(&it, &outer) != 0;
}

Result<DBusConnection*> openSystemBus() {
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* conn = dbus_bus_get_private(DBUS_BUS_SYSTEM, &err);
  if (!conn) {
    std::string what = strformat("system bus: %s", err.message ? err.message : "cannot connect");
    dbus_error_free(&err);
    return Error(what);
  }
  dbus_connection_set_exit_on_disconnect(conn, false);
  return conn;
}

void closeBus(DBusConnection* conn) {
  if (!conn) return;
  dbus_connection_close(conn);
  dbus_connection_unref(conn);
}

bool addMatch(DBusConnection* conn, const std::string& rule) {
  DBusError err;
  dbus_error_init(&err);
  dbus_bus_add_match(conn, rule.c_str(), &err);
  const bool ok = !dbus_error_is_set(&err);
  dbus_error_free(&err);
  return ok;
}

void removeMatch(DBusConnection* conn, const std::string& rule) {
  DBusError err;
  dbus_error_init(&err);
  dbus_bus_remove_match(conn, rule.c_str(), &err);
  dbus_error_free(&err);
}

// The unique name (":1.N") of the connection that owns `name` now.
Result<std::string> nameOwner(DBusConnection* conn, const char* name) {
  auto owner = call(conn, kBus, "/org/freedesktop/DBus", kBus, "GetNameOwner",
                    [&](DBusMessageIter& it) { return appendString(it, name); });
  if (!owner.ok()) return owner.error();
  return stringReply(owner.value(), DBUS_TYPE_STRING, "GetNameOwner");
}

// avahi's group signals, from the connection that owns avahi's name now (its
// unique name, the one the filter checks; followed when avahi-daemon restarts).
std::string groupRule(const std::string& owner) {
  return "type='signal',sender='" + owner + "',interface='" + kGroup + "',member='StateChanged'";
}

// Whether `m` comes from `sender` (a unique name, or the bus daemon's name).
bool sentBy(DBusMessage* m, const std::string& sender) {
  const char* from = dbus_message_get_sender(m);
  return from && !sender.empty() && sender == from;
}

// avahi takes "" for its default browse/publish domain; "local." is that domain.
std::string avahiDomain(const std::string& domain) {
  const std::string_view d = trimChars(domain, ".");
  return d == "local" ? "" : std::string(domain);
}

class AvahiHandle final : public net::MdnsHandle {
 public:
  AvahiHandle(Logger& log, DBusConnection* conn, const net::ServiceRegistration& reg)
      : log_(log),
        conn_(conn),
        wanted_(reg.instance),
        name_(reg.instance),
        type_(reg.serviceType),
        domain_(avahiDomain(reg.domain)),
        port_(reg.port),
        txt_(reg.txt) {}

  ~AvahiHandle() override {
    shutdown();
    if (wakeFd_ >= 0) ::close(wakeFd_);
    closeBus(conn_);
  }

  // Subscribes to the signals and registers the service; on the calling thread.
  // Owner changes are followed from before avahi's unique name is asked for,
  // so a restart in between is not missed.
  Status start() {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return Error("eventfd failed");
    if (!dbus_connection_add_filter(conn_, &AvahiHandle::filter, this, nullptr)) return Error("out of memory");
    if (!addMatch(conn_, std::string("type='signal',sender='") + kBus + "',interface='" + kBus +
                             "',member='NameOwnerChanged',arg0='" + kAvahi + "'")) {
      return Error("cannot subscribe to avahi-daemon's signals");
    }
    auto owner = nameOwner(conn_, kAvahi);
    if (!owner.ok()) return Error::wrap("avahi-daemon is not on the system bus", owner.error());
    avahiOwner_ = *owner;
    if (!followGroupSignals(avahiOwner_)) return Error("cannot subscribe to avahi-daemon's signals");
    if (Status st = establish(); !st.ok()) return st;
    thread_ = std::thread([this] { loop(); });
    return Ok();
  }

  void setText(std::vector<std::string> txt) override {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      newTxt_ = std::move(txt);
    }
    wake();
  }

  void shutdown() override {
    std::lock_guard once(shutdownMu_);
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  }

  // A new entry group holding our service, committed.
  Status establish() {
    auto created = callNoArgs(conn_, kAvahi, "/", kServer, "EntryGroupNew");
    if (!created.ok()) return created.error();
    auto path = stringReply(created.value(), DBUS_TYPE_OBJECT_PATH, "EntryGroupNew");
    if (!path.ok()) return path.error();
    group_ = *path;
    return addAndCommit();
  }

  Status addAndCommit() {
    auto added = call(conn_, kAvahi, group_.c_str(), kGroup, "AddService", [&](DBusMessageIter& it) {
      const std::uint16_t port = port_;
      return appendInt(it, kIfUnspec) && appendInt(it, kProtoUnspec) && appendUint(it, 0) && appendString(it, name_) &&
             appendString(it, type_) && appendString(it, domain_) && appendString(it, "") &&
             dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT16, &port) && appendTxt(it, txt_);
    });
    if (!added.ok()) return added.error();
    auto committed = callNoArgs(conn_, kAvahi, group_.c_str(), kGroup, "Commit");
    if (!committed.ok()) return committed.error();
    return Ok();
  }

  // Replaces the match rule for the group signals with one for `owner` (none
  // while avahi-daemon is away).
  bool followGroupSignals(const std::string& owner) {
    if (!groupRule_.empty()) removeMatch(conn_, groupRule_);
    groupRule_.clear();
    if (owner.empty()) return true;
    if (!addMatch(conn_, groupRule(owner))) return false;
    groupRule_ = groupRule(owner);
    return true;
  }

  // Handles one signal; only records what the loop must do next, since the
  // blocking calls that follow must not run inside the dispatch.
  // A signal sent to our unique name reaches us whatever our match rules, and
  // the bus lets any local account send one: only the bus daemon may report
  // a new owner of avahi's name, and only that owner may report the state of
  // our group. The owner is taken over here, in the order of the messages, so
  // that the new daemon's first signal is already accepted.
  static DBusHandlerResult filter(DBusConnection*, DBusMessage* m, void* self) {
    auto* h = static_cast<AvahiHandle*>(self);
    if (dbus_message_is_signal(m, kBus, "NameOwnerChanged")) {
      const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
      if (sentBy(m, kBus) &&
          dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner, DBUS_TYPE_STRING,
                                &newOwner, DBUS_TYPE_INVALID) &&
          std::string_view(name) == kAvahi) {
        h->avahiOwner_ = newOwner;
        h->ownerEvents_.emplace_back(newOwner);
      }
    } else if (dbus_message_is_signal(m, kGroup, "StateChanged")) {
      const char* path = dbus_message_get_path(m);
      std::int32_t state = 0;
      const char* error = nullptr;
      if (sentBy(m, h->avahiOwner_) && path && h->group_ == path &&
          dbus_message_get_args(m, nullptr, DBUS_TYPE_INT32, &state, DBUS_TYPE_STRING, &error, DBUS_TYPE_INVALID)) {
        h->groupEvents_.emplace_back(state, error ? error : "");
      }
    } else if (dbus_message_is_signal(m, DBUS_INTERFACE_LOCAL, "Disconnected")) {
      h->disconnected_ = true;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }

  void onOwner(const std::string& owner) {
    // The old daemon's group went with it; a new one is made below.
    group_.clear();
    if (!followGroupSignals(owner)) log_.line("hushbeacon: warn: avahi: cannot subscribe to avahi-daemon's signals");
    if (owner.empty()) {
      log_.line("hushbeacon: warn: avahi-daemon left the system bus; the service is registered again when it returns");
      return;
    }
    name_ = wanted_;
    if (Status st = establish(); !st.ok()) {
      log_.printf("hushbeacon: warn: avahi-daemon returned but the service could not be registered: %s",
                  st.error().message().c_str());
      return;
    }
    log_.printf("hushbeacon: avahi-daemon returned; registered %s again", quote(name_).c_str());
  }

  void onGroupState(std::int32_t state, const std::string& error) {
    if (state == kGroupCollision) {
      auto alt = call(conn_, kAvahi, "/", kServer, "GetAlternativeServiceName",
                      [&](DBusMessageIter& it) { return appendString(it, name_); });
      Result<std::string> next = alt.ok() ? stringReply(alt.value(), DBUS_TYPE_STRING, "GetAlternativeServiceName")
                                          : Result<std::string>(alt.error());
      if (!next.ok()) {
        log_.printf("hushbeacon: warn: avahi: name collision for %s: %s", quote(name_).c_str(),
                    next.error().message().c_str());
        return;
      }
      log_.printf("hushbeacon: warn: the service name %s is taken on the network; advertising as %s",
                  quote(name_).c_str(), quote(*next).c_str());
      name_ = *next;
      auto reset = callNoArgs(conn_, kAvahi, group_.c_str(), kGroup, "Reset");
      Status st = reset.ok() ? addAndCommit() : Status(reset.error());
      if (!st.ok())
        log_.printf("hushbeacon: warn: avahi: registering %s: %s", quote(name_).c_str(), st.error().message().c_str());
    } else if (state == kGroupFailure) {
      log_.printf("hushbeacon: warn: avahi could not publish %s: %s", quote(name_).c_str(), error.c_str());
    } else if (state == kGroupEstablished) {
      log_.printf("hushbeacon: avahi-daemon published %s", quote(name_).c_str());
    }
  }

  void updateText(std::vector<std::string> txt) {
    txt_ = std::move(txt);
    if (group_.empty()) return;  // registered with the new set when avahi-daemon returns
    auto updated = call(conn_, kAvahi, group_.c_str(), kGroup, "UpdateServiceTxt", [&](DBusMessageIter& it) {
      return appendInt(it, kIfUnspec) && appendInt(it, kProtoUnspec) && appendUint(it, 0) && appendString(it, name_) &&
             appendString(it, type_) && appendString(it, domain_) && appendTxt(it, txt_);
    });
    if (!updated.ok()) log_.printf("hushbeacon: warn: avahi: %s", updated.error().message().c_str());
  }

  void loop() {
    int fd = -1;
    dbus_connection_get_unix_fd(conn_, &fd);
    for (;;) {
      // Messages read while a blocking call waited are queued already; poll() would not report them.
      while (dbus_connection_dispatch(conn_) == DBUS_DISPATCH_DATA_REMAINS) {
      }
      auto owners = std::move(ownerEvents_);
      ownerEvents_.clear();
      auto states = std::move(groupEvents_);
      groupEvents_.clear();
      for (const auto& o : owners) onOwner(o);
      for (const auto& [state, error] : states) onGroupState(state, error);

      std::optional<std::vector<std::string>> txt;
      bool stop = false;
      {
        std::lock_guard lock(mu_);
        txt = std::move(newTxt_);
        newTxt_.reset();
        stop = stopping_;
      }
      if (stop) break;
      if (txt) updateText(std::move(*txt));
      if (dbus_connection_get_dispatch_status(conn_) == DBUS_DISPATCH_DATA_REMAINS) continue;
      dbus_connection_flush(conn_);

      if (disconnected_ && !warnedDisconnect_) {
        warnedDisconnect_ = true;
        group_.clear();
        log_.line("hushbeacon: warn: lost the system bus; the service is no longer advertised");
      }
      pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {disconnected_ ? -1 : fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents & POLLIN) {
        std::uint64_t v;
        [[maybe_unused]] auto n = ::read(wakeFd_, &v, sizeof v);
      }
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) dbus_connection_read_write(conn_, 0);
    }
    // Freeing the group withdraws the records; avahi sends the goodbyes.
    if (!group_.empty() && !disconnected_) {
      auto freed = callNoArgs(conn_, kAvahi, group_.c_str(), kGroup, "Free");
      if (!freed.ok()) log_.printf("hushbeacon: warn: avahi: %s", freed.error().message().c_str());
      group_.clear();
    }
  }

  Logger& log_;
  DBusConnection* conn_;
  const std::string wanted_;  // the name asked for; a restarted avahi-daemon gets it again
  std::string name_;          // the name in use (avahi's alternative after a collision)
  const std::string type_;
  const std::string domain_;
  const std::uint16_t port_;
  std::vector<std::string> txt_;
  std::string group_;      // the entry group's object path; empty while avahi-daemon is away
  std::string groupRule_;  // the match rule for the group signals of avahi's current owner
  int wakeFd_ = -1;

  // Written by the filter, read by the loop: both on the handle's thread
  // (or on the caller's thread before the loop starts).
  std::string avahiOwner_;  // avahi-daemon's unique name; empty while it is away
  std::vector<std::string> ownerEvents_;
  std::vector<std::pair<std::int32_t, std::string>> groupEvents_;
  bool disconnected_ = false;
  bool warnedDisconnect_ = false;

  std::mutex mu_;  // guards newTxt_ and stopping_
  std::optional<std::vector<std::string>> newTxt_;
  bool stopping_ = false;
  std::mutex shutdownMu_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<AvahiRegistrar>> AvahiRegistrar::connect(Logger& log) {
  dbus_threads_init_default();
  auto bus = openSystemBus();
  if (!bus.ok()) return bus.error();
  DBusConnection* conn = *bus;
  auto owned = call(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                    [](DBusMessageIter& it) { return appendString(it, kAvahi); });
  dbus_bool_t has = false;
  if (!owned.ok() || !dbus_message_get_args(owned->m, nullptr, DBUS_TYPE_BOOLEAN, &has, DBUS_TYPE_INVALID) || !has) {
    closeBus(conn);
    return Error("avahi-daemon is not on the system bus");
  }
  auto version = callNoArgs(conn, kAvahi, "/", kServer, "GetVersionString");
  Result<std::string> text = version.ok() ? stringReply(version.value(), DBUS_TYPE_STRING, "GetVersionString")
                                          : Result<std::string>(version.error());
  if (!text.ok()) {
    closeBus(conn);
    return Error::wrap("avahi-daemon", text.error());
  }
  return std::unique_ptr<AvahiRegistrar>(new AvahiRegistrar(log, conn, *text));
}

AvahiRegistrar::~AvahiRegistrar() { closeBus(conn_); }

Result<std::unique_ptr<net::MdnsHandle>> AvahiRegistrar::registerService(const net::ServiceRegistration& reg) {
  if (reg.instance.empty()) return Error("empty instance name");
  if (trimChars(reg.serviceType, ".").empty()) return Error("empty service type");
  if (reg.port == 0) return Error("port 0");
  DBusConnection* conn = conn_;
  conn_ = nullptr;
  if (!conn) {
    auto bus = openSystemBus();
    if (!bus.ok()) return bus.error();
    conn = *bus;
  }
  auto handle = std::make_unique<AvahiHandle>(log_, conn, reg);
  if (Status st = handle->start(); !st.ok()) return Error::wrap("avahi", st.error());
  return std::unique_ptr<net::MdnsHandle>(std::move(handle));
}

}  // namespace hb::sys
