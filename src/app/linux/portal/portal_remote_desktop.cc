#include "app/linux/portal/portal_remote_desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QStringList>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app/linux/portal/evdev_keys.h"
#include "app/linux/portal/portal_request.h"
#include "base/unique_fd.h"

namespace hb::app {

namespace {

constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kClipboard = "org.freedesktop.portal.Clipboard";
constexpr unsigned kKeyboardDevice = 1;
constexpr unsigned kPersistUntilRevoked = 2;
// What we add to dictated text so clipboard managers leave it out of their history.
constexpr const char* kSecretHintType = "x-kde-passwordManagerHint";

// Writes our content into the pipes of readers, one at a time on one thread
// of its own, so a slow reader holds up neither the main loop nor more than
// this one thread. At most `maxQueued` writes wait behind the current one;
// more are refused at once. Each write ends when its reader stalls for
// `stepLimit` or has taken `totalLimit` in all. The destructor stops the
// thread within a poll slice and joins it: no write outlives the object, and
// with it no post to the main loop.
class PipeWriter {
 public:
  using Done = std::function<void(bool ok)>;

  PipeWriter(std::size_t maxQueued, std::chrono::milliseconds stepLimit, std::chrono::milliseconds totalLimit)
      : maxQueued_(maxQueued), stepLimit_(stepLimit), totalLimit_(totalLimit) {}
  ~PipeWriter() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  // Takes `fd` over; `done` runs on the writer's thread. False (and `fd`
  // closed, `done` not called) when too many writes wait already.
  bool add(UniqueFd fd, std::shared_ptr<const Bytes> data, Done done) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_ || queue_.size() >= maxQueued_) return false;
    queue_.push_back(Job{std::move(fd), std::move(data), std::move(done)});
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    cv_.notify_all();
    return true;
  }

 private:
  struct Job {
    UniqueFd fd;
    std::shared_ptr<const Bytes> data;
    Done done;
  };

  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      const bool ok = write(job.fd.get(), *job.data);
      job.fd.reset();  // the reader sees the end
      if (stopping()) return;
      job.done(ok);
    }
  }

  bool stopping() {
    std::lock_guard<std::mutex> lock(mu_);
    return stop_;
  }

  bool write(int fd, const Bytes& data) {
    // A blocking write of more than the pipe holds would wait for the reader
    // with no bound, whatever poll said.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::milliseconds kSlice{100};
    const auto end = Clock::now() + totalLimit_;
    auto stepEnd = Clock::now() + stepLimit_;
    std::size_t done = 0;
    while (done < data.size()) {
      const auto now = Clock::now();
      if (now >= end || now >= stepEnd || stopping()) return false;
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, static_cast<int>(kSlice.count()));
      if (r < 0 && errno != EINTR) return false;
      if (r <= 0) continue;
      const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return false;
      }
      done += static_cast<std::size_t>(n);
      stepEnd = Clock::now() + stepLimit_;
    }
    return true;
  }

  const std::size_t maxQueued_;
  const std::chrono::milliseconds stepLimit_;
  const std::chrono::milliseconds totalLimit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool stop_ = false;
  std::thread thread_;
};

// Reads `fd` to its end, within `limit` per wait, `total` in all and `cap`
// bytes in all: a writer that trickles a byte within every wait would
// otherwise hold the main loop as long as it liked.
std::optional<Bytes> readAll(int fd, std::chrono::milliseconds limit, std::chrono::milliseconds total,
                             std::size_t cap) {
  Bytes out;
  std::uint8_t buf[16384];
  const auto end = std::chrono::steady_clock::now() + total;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min(limit, left).count())) <= 0) return std::nullopt;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > cap) return std::nullopt;
    out.insert(out.end(), buf, buf + n);
  }
}

QStringList stringList(const QVariant& v) {
  if (v.metaType() == QMetaType::fromType<QStringList>()) return v.toStringList();
  if (v.metaType() == QMetaType::fromType<QDBusArgument>()) {
    const QDBusArgument arg = v.value<QDBusArgument>();
    if (arg.currentType() == QDBusArgument::ArrayType) return qdbus_cast<QStringList>(arg);
  }
  return {};
}

}  // namespace

struct PortalRemoteDesktop::Impl : std::enable_shared_from_this<Impl> {
  enum class Phase { closed, starting, running };

  class Injector final : public KeyInjector {
   public:
    explicit Injector(Impl& impl) : impl_(impl) {}
    void post(const std::vector<KeyStroke>& strokes) override { impl_.post(strokes); }
    void prepare() override { impl_.open(); }

   private:
    Impl& impl_;
  };

  class Clipboard final : public Pasteboard {
   public:
    explicit Clipboard(Impl& impl) : impl_(impl) {}
    std::optional<std::vector<std::vector<PasteboardType>>> itemTypes() override { return impl_.itemTypes(); }
    std::optional<Bytes> data(std::size_t item, const PasteboardType& type) override { return impl_.data(item, type); }
    // Only forgets: the write that follows replaces the content in one step.
    void clear() override { impl_.fetched = impl_.replaced = false; }
    void setString(const std::string& text) override {
      const std::string secret = "secret";
      impl_.offer({{kPlainText, Bytes(text.begin(), text.end())},
                   {"text/plain", Bytes(text.begin(), text.end())},
                   {kSecretHintType, Bytes(secret.begin(), secret.end())}},
                  true);
    }
    void write(const std::vector<PasteboardItem>& items) override {
      // The Wayland clipboard holds one item.
      impl_.offer(items.empty() ? PasteboardItem{} : items.front(), false);
    }
    bool contentFetched() override { return impl_.fetched; }
    void forgetFetches() override { impl_.fetched = false; }
    bool contentReplaced() override { return impl_.replaced; }

   private:
    Impl& impl_;
  };

  Impl(QDBusConnection bus, MainLoop& loop, TokenStore tokens, ErrorHandler onError, Options options)
      : caller(std::move(bus), "hb_remote"),
        loop(loop),
        tokens(std::move(tokens)),
        onError(std::move(onError)),
        opt(options) {}

  void subscribe() {
    std::weak_ptr<Impl> weak = weak_from_this();
    caller.subscribe(kClipboard, "SelectionOwnerChanged", [weak](const QDBusMessage& m) {
      if (auto self = weak.lock()) self->onOwnerChanged(m);
    });
    caller.subscribe(kClipboard, "SelectionTransfer", [weak](const QDBusMessage& m) {
      if (auto self = weak.lock()) self->onTransfer(m);
    });
  }

  QVariant sessionArg() const { return QVariant::fromValue(QDBusObjectPath(session)); }

  // ---- the session ----

  void open() {
    if (phase == Phase::running) {
      scheduleClose(opt.idleClose);
      return;
    }
    if (phase == Phase::starting) return;
    phase = Phase::starting;
    const unsigned attempt = ++generation;
    const QString token = caller.newToken();
    caller.request(kRemoteDesktop, "CreateSession", {}, {{"session_handle_token", token}},
                   [this, attempt, token](Result<QVariantMap> r) {
                     if (attempt != generation) return;
                     if (!r.ok()) return fail(r.error());
                     auto handle = portal::stringOrPath(r->value("session_handle"));
                     session = handle && !handle->isEmpty() ? *handle : caller.sessionPath(token);
                     selectDevices(attempt);
                   });
  }

  void selectDevices(unsigned attempt) {
    QVariantMap options{{"types", QVariant::fromValue(kKeyboardDevice)},
                        {"persist_mode", QVariant::fromValue(kPersistUntilRevoked)}};
    if (tokens.load) {
      if (std::optional<std::string> stored = tokens.load(); stored && !stored->empty()) {
        options.insert("restore_token", QString::fromStdString(*stored));
      }
    }
    caller.request(kRemoteDesktop, "SelectDevices", {sessionArg()}, options,
                   [this, attempt](const Result<QVariantMap>& r) {
                     if (attempt != generation) return;
                     if (!r.ok()) return fail(r.error());
                     if (!opt.clipboard) return start(attempt);
                     // The clipboard must be asked for before the session starts.
                     caller.call(kClipboard, "RequestClipboard", {sessionArg(), QVariantMap{}},
                                 [this, attempt](const Result<QDBusMessage>& c) {
                                   if (attempt != generation) return;
                                   clipboardAsked = c.ok();
                                   start(attempt);
                                 });
                   });
  }

  void start(unsigned attempt) {
    caller.request(kRemoteDesktop, "Start", {sessionArg(), QString()}, {}, [this, attempt](Result<QVariantMap> r) {
      if (attempt != generation) return;
      if (!r.ok()) return fail(Error::wrapAs(r.error().message() + ": keyboard control was not allowed", r.error()));
      // Each token serves one start: keep the new one even if the rest fails.
      if (auto t = portal::stringOrPath(r->value("restore_token")); t && !t->isEmpty() && tokens.save) {
        tokens.save(t->toStdString());
      }
      const unsigned devices = r->value("devices").toUInt();
      if (!(devices & kKeyboardDevice)) {
        return fail(Error("Start: the desktop gave no keyboard to this session"));
      }
      phase = Phase::running;
      clipboardEnabled = clipboardAsked && r->value("clipboard_enabled").toBool();
      if (pendingOffer) {
        PasteboardItem item = std::move(*pendingOffer);
        pendingOffer.reset();
        offer(std::move(item), false);
      }
      if (!queued.empty()) {
        std::vector<KeyStroke> strokes = std::move(queued);
        queued.clear();
        if (loop.now() - queuedAt > opt.staleStrokes) {
          report(Error("the desktop took too long to allow keyboard control"));
        } else {
          sendStrokes(strokes);
        }
        scheduleClose(opt.linger);
        return;
      }
      scheduleClose(pendingClose ? opt.linger : opt.idleClose);
    });
  }

  void fail(const Error& e) {
    close();
    queued.clear();
    pendingOffer.reset();
    report(e);
  }

  // `keystrokesLost`: the failure cost this paste its keystroke (said so in the message).
  void report(const Error& e, bool keystrokesLost = true) {
    if (!onError) return;
    std::string message = "RemoteDesktop portal: " + e.message();
    if (keystrokesLost) message += " (no paste keystroke was sent)";
    onError(Error::wrapAs(message, e));
  }

  void scheduleClose(std::chrono::milliseconds after) {
    if (closeTimer) loop.cancel(closeTimer);
    std::weak_ptr<Impl> weak = weak_from_this();
    closeTimer = loop.postAfter(after, [weak] {
      if (auto self = weak.lock()) {
        self->closeTimer = 0;
        self->close();
      }
    });
  }

  void close() {
    ++generation;
    if (closeTimer) loop.cancel(closeTimer);
    closeTimer = 0;
    caller.closeSession(session);
    session.clear();
    phase = Phase::closed;
    clipboardEnabled = false;
    clipboardAsked = false;
    clipboardRefusalReported = false;
    pendingClose = false;
    weOwn = false;
    ours.clear();
    otherTypes.reset();
  }

  // ---- keystrokes ----

  void post(const std::vector<KeyStroke>& strokes) {
    if (strokes.empty()) return;
    if (phase == Phase::running) {
      sendStrokes(strokes);
      scheduleClose(opt.linger);
      return;
    }
    if (queued.empty()) queuedAt = loop.now();
    queued.insert(queued.end(), strokes.begin(), strokes.end());
    pendingClose = true;
    open();
  }

  void notify(int code, bool down) {
    caller.send(kRemoteDesktop, "NotifyKeyboardKeycode",
                {sessionArg(), QVariantMap{}, code, QVariant::fromValue(static_cast<unsigned>(down ? 1 : 0))});
  }

  void sendStrokes(const std::vector<KeyStroke>& strokes) {
    for (const KeyStroke& s : strokes) {
      const std::optional<int> key = evdevKey(s.keyCode);
      if (!key) continue;
      const std::vector<int> mods = evdevModifiers(s.flags);
      if (s.down) {
        for (int m : mods) notify(m, true);
        notify(*key, true);
      } else {
        notify(*key, false);
        for (auto m = mods.rbegin(); m != mods.rend(); ++m) notify(*m, false);
      }
    }
  }

  // ---- the clipboard ----

  std::optional<std::vector<std::vector<PasteboardType>>> itemTypes() {
    if (phase != Phase::running || !clipboardEnabled) return std::nullopt;
    if (weOwn) {
      if (ours.empty()) return std::vector<std::vector<PasteboardType>>{};
      std::vector<PasteboardType> types;
      for (const auto& d : ours) types.push_back(d.type);
      return std::vector<std::vector<PasteboardType>>{types};
    }
    if (!otherTypes) return std::nullopt;
    if (otherTypes->empty()) return std::vector<std::vector<PasteboardType>>{};
    return std::vector<std::vector<PasteboardType>>{*otherTypes};
  }

  std::optional<Bytes> data(std::size_t item, const PasteboardType& type) {
    if (item != 0 || phase != Phase::running || !clipboardEnabled) return std::nullopt;
    if (weOwn) {
      for (const auto& d : ours) {
        if (d.type == type) return d.data;
      }
      return std::nullopt;
    }
    QDBusMessage msg = QDBusMessage::createMethodCall(portal::kService, portal::kPath, kClipboard, "SelectionRead");
    msg.setArguments({sessionArg(), QString::fromStdString(type)});
    const QDBusMessage reply = caller.bus().call(msg, QDBus::Block, static_cast<int>(opt.readTimeout.count()));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    const auto fd = reply.arguments().front().value<QDBusUnixFileDescriptor>();
    if (!fd.isValid()) return std::nullopt;
    // The descriptor object closes its own copy; ours is a duplicate.
    UniqueFd own(::fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 0));
    if (!own) return std::nullopt;
    return readAll(own.get(), opt.readTimeout, opt.readTotalTimeout, opt.maxTransferBytes);
  }

  // `openSession`: dictated text starts a session when none runs; a restore
  // does not (the content we served ended with the session).
  void offer(PasteboardItem item, bool openSession) {
    fetched = false;
    replaced = false;
    if (phase != Phase::running) {
      if (!openSession && phase == Phase::closed) return;
      // Given to the session as soon as it runs: before the keystroke, which waits for the same start.
      pendingOffer = std::move(item);
      open();
      return;
    }
    if (!clipboardEnabled) {
      if (!clipboardRefusalReported) {
        clipboardRefusalReported = true;
        report(Error("the desktop did not share the clipboard with the remote session"), false);
      }
      return;
    }
    ours = std::move(item);
    oursShared.clear();
    for (const auto& d : ours) oursShared.push_back(std::make_shared<const Bytes>(d.data));
    weOwn = true;
    QStringList types;
    for (const auto& d : ours) types.append(QString::fromStdString(d.type));
    caller.call(kClipboard, "SetSelection", {sessionArg(), QVariantMap{{"mime_types", types}}},
                [this](const Result<QDBusMessage>& r) {
                  if (!r.ok()) report(r.error(), false);
                });
    scheduleClose(opt.linger);
  }

  void onOwnerChanged(const QDBusMessage& m) {
    const QVariantList a = m.arguments();
    if (a.size() < 2 || portal::stringOrPath(a[0]) != session || session.isEmpty()) return;
    const QVariantMap options = portal::mapArgument(a[1]);
    if (options.value("session_is_owner").toBool()) return;
    if (weOwn) replaced = true;
    weOwn = false;
    ours.clear();
    oursShared.clear();
    std::vector<PasteboardType> types;
    for (const QString& t : stringList(options.value("mime_types"))) types.push_back(t.toStdString());
    otherTypes = std::move(types);
  }

  void onTransfer(const QDBusMessage& m) {
    const QVariantList a = m.arguments();
    if (a.size() < 3 || session.isEmpty() || portal::stringOrPath(a[0]) != session) return;
    const std::string type = a[1].toString().toStdString();
    const unsigned serial = a[2].toUInt();
    std::shared_ptr<const Bytes> payload;
    if (weOwn) {
      for (std::size_t i = 0; i < ours.size() && i < oursShared.size(); ++i) {
        if (ours[i].type == type) payload = oursShared[i];
      }
    }
    const QVariant sessionValue = sessionArg();
    if (!payload) {
      caller.send(kClipboard, "SelectionWriteDone", {sessionValue, QVariant::fromValue(serial), false});
      return;
    }
    // A paste target asked for our content: what the paster waits for before it restores.
    fetched = true;
    std::weak_ptr<Impl> weak = weak_from_this();
    caller.call(
        kClipboard, "SelectionWrite", {sessionValue, QVariant::fromValue(serial)},
        [weak, sessionValue, serial, data = std::move(payload)](Result<QDBusMessage> r) {
          auto self = weak.lock();
          if (!self) return;
          if (!r.ok() || r->arguments().isEmpty()) {
            self->caller.send(kClipboard, "SelectionWriteDone", {sessionValue, QVariant::fromValue(serial), false});
            return;
          }
          const auto fd = r->arguments().front().value<QDBusUnixFileDescriptor>();
          int own = fd.isValid() ? ::fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 0) : -1;
          if (own < 0) {
            self->caller.send(kClipboard, "SelectionWriteDone", {sessionValue, QVariant::fromValue(serial), false});
            return;
          }
          // A slow reader must not hold up the main loop. The writer is
          // joined before the loop goes, so it may post to it.
          MainLoop& loop = self->loop;
          const bool queued = self->writer.add(UniqueFd(own), data, [&loop, weak, sessionValue, serial](bool ok) {
            loop.post([weak, sessionValue, serial, ok] {
              if (auto s = weak.lock()) {
                s->caller.send(kClipboard, "SelectionWriteDone", {sessionValue, QVariant::fromValue(serial), ok});
              }
            });
          });
          if (!queued) {
            self->caller.send(kClipboard, "SelectionWriteDone", {sessionValue, QVariant::fromValue(serial), false});
          }
        });
  }

  portal::PortalCaller caller;
  MainLoop& loop;
  TokenStore tokens;
  ErrorHandler onError;
  const Options opt;

  Phase phase = Phase::closed;
  QString session;
  unsigned generation = 0;
  TimerId closeTimer = 0;
  std::vector<KeyStroke> queued;
  std::chrono::steady_clock::time_point queuedAt;
  bool pendingClose = false;  // something was posted before the start: close soon after it

  bool clipboardAsked = false;
  bool clipboardEnabled = false;
  bool clipboardRefusalReported = false;
  std::optional<PasteboardItem> pendingOffer;
  PasteboardItem ours;
  // The bytes of `ours`, shared with the writes under way instead of copied.
  std::vector<std::shared_ptr<const Bytes>> oursShared;
  bool weOwn = false;
  bool fetched = false;
  bool replaced = false;
  std::optional<std::vector<PasteboardType>> otherTypes;

  PipeWriter writer{opt.maxQueuedWrites, opt.readTimeout, opt.writeTimeout};
  Injector injector{*this};
  Clipboard board{*this};
};

PortalRemoteDesktop::PortalRemoteDesktop(QDBusConnection bus, MainLoop& loop, TokenStore tokens, ErrorHandler onError,
                                         Options options)
    : impl_(std::make_shared<Impl>(std::move(bus), loop, std::move(tokens), std::move(onError), options)) {
  impl_->subscribe();
}

PortalRemoteDesktop::~PortalRemoteDesktop() {
  impl_->close();
  // Callbacks hold the state weakly, so it may outlive us for a moment; the
  // writes under way must not, since they post to the loop.
  impl_.reset();
}

KeyInjector& PortalRemoteDesktop::keys() { return impl_->injector; }
Pasteboard& PortalRemoteDesktop::clipboard() { return impl_->board; }
bool PortalRemoteDesktop::sessionRunning() const { return impl_->phase == Impl::Phase::running; }
bool PortalRemoteDesktop::clipboardShared() const { return impl_->clipboardEnabled; }

PortalRemoteDesktop::TokenStore PortalRemoteDesktop::tokensIn(StateStore& store,
                                                              std::function<void(const Error&)> onError) {
  return {[&store] { return store.text(StateStore::kRemoteDesktopTokenKey); },
          [&store, onError = std::move(onError)](const std::string& token) {
            Status saved = store.setText(StateStore::kRemoteDesktopTokenKey, token);
            if (!saved.ok() && onError) onError(Error::wrap("saving the remote desktop restore token", saved.error()));
          }};
}

}  // namespace hb::app
