#include "app/linux/wayland/wayland_selections.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "app/linux/selection_board.h"
#include "wayland/ext-data-control-v1-client.h"
#include "wayland/wlr-data-control-unstable-v1-client.h"

namespace hb::app {
namespace {

using SteadyClock = std::chrono::steady_clock;
using SharedBytes = std::shared_ptr<const Bytes>;

constexpr int kClipboard = 0;
constexpr int kPrimary = 1;

constexpr const char* kPasswordHint = "x-kde-passwordManagerHint";
// The types a paste target may ask the dictated text for; a send of any of
// them is a fetch.
constexpr std::array<const char*, 5> kTextTypes{"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT",
                                                "STRING"};

bool isTextType(const std::string& mime) {
  return std::find_if(kTextTypes.begin(), kTextTypes.end(), [&](const char* t) { return mime == t; }) !=
         kTextTypes.end();
}

// What one of our sources offers, fixed once made.
struct Content {
  std::vector<std::pair<std::string, SharedBytes>> types;
  // Non-zero for the text of setString(): serving it counts as a fetch.
  std::uint64_t textGeneration = 0;
};

// The protocol-neutral side of the device, sources and offers. Both
// data-control protocols have the same messages under different names; the
// objects are passed around as opaque pointers.
class Protocol {
 public:
  struct Events {
    virtual ~Events() = default;
    virtual void onDataOffer(void* offer) = 0;
    virtual void onOfferType(void* offer, const char* mime) = 0;
    virtual void onSelection(int selection, void* offer) = 0;
    virtual void onFinished() = 0;
    virtual void onSend(void* source, const char* mime, int fd) = 0;
    virtual void onCancelled(void* source) = 0;
  };
  virtual ~Protocol() = default;
  virtual const char* name() const = 0;
  virtual bool hasPrimary() const = 0;
  virtual bool createDevice(wl_seat* seat, Events* events) = 0;
  virtual void destroyDevice() = 0;
  virtual void* createSource() = 0;
  virtual void offer(void* source, const char* mime) = 0;
  virtual void destroySource(void* source) = 0;
  virtual void setSelection(int selection, void* sourceOrNull) = 0;
  virtual void receive(void* offer, const char* mime, int fd) = 0;
  virtual void destroyOffer(void* offer) = 0;
};

// One Protocol per data-control flavour, from the generated glue's names.
#define HB_DATA_CONTROL_PROTOCOL(Class, P, NAME, PRIMARY_SINCE)                                                  \
  class Class final : public Protocol {                                                                          \
   public:                                                                                                       \
    Class(P##_data_control_manager_v1* manager, std::uint32_t version) : manager_(manager), version_(version) {} \
    const char* name() const override { return NAME; }                                                           \
    bool hasPrimary() const override { return version_ >= (PRIMARY_SINCE); }                                     \
    bool createDevice(wl_seat* seat, Events* events) override {                                                  \
      device_ = P##_data_control_manager_v1_get_data_device(manager_, seat);                                     \
      if (!device_) return false;                                                                                \
      P##_data_control_device_v1_add_listener(device_, &kDeviceListener, events);                                \
      return true;                                                                                               \
    }                                                                                                            \
    void destroyDevice() override {                                                                              \
      if (device_) P##_data_control_device_v1_destroy(device_);                                                  \
      device_ = nullptr;                                                                                         \
    }                                                                                                            \
    void* createSource() override {                                                                              \
      auto* s = P##_data_control_manager_v1_create_data_source(manager_);                                        \
      if (s) P##_data_control_source_v1_add_listener(s, &kSourceListener, events_);                              \
      return s;                                                                                                  \
    }                                                                                                            \
    void offer(void* source, const char* mime) override {                                                        \
      P##_data_control_source_v1_offer(static_cast<P##_data_control_source_v1*>(source), mime);                  \
    }                                                                                                            \
    void destroySource(void* source) override {                                                                  \
      P##_data_control_source_v1_destroy(static_cast<P##_data_control_source_v1*>(source));                      \
    }                                                                                                            \
    void setSelection(int selection, void* source) override {                                                    \
      auto* s = static_cast<P##_data_control_source_v1*>(source);                                                \
      if (selection == kClipboard) {                                                                             \
        P##_data_control_device_v1_set_selection(device_, s);                                                    \
      } else if (hasPrimary()) {                                                                                 \
        P##_data_control_device_v1_set_primary_selection(device_, s);                                            \
      }                                                                                                          \
    }                                                                                                            \
    void receive(void* offer, const char* mime, int fd) override {                                               \
      P##_data_control_offer_v1_receive(static_cast<P##_data_control_offer_v1*>(offer), mime, fd);               \
    }                                                                                                            \
    void destroyOffer(void* offer) override {                                                                    \
      P##_data_control_offer_v1_destroy(static_cast<P##_data_control_offer_v1*>(offer));                         \
    }                                                                                                            \
    void setEvents(Events* events) { events_ = events; }                                                         \
                                                                                                                 \
   private:                                                                                                      \
    static Events* ev(void* data) { return static_cast<Events*>(data); }                                         \
    static void onDataOffer(void* data, P##_data_control_device_v1*, P##_data_control_offer_v1* offer) {         \
      P##_data_control_offer_v1_add_listener(offer, &kOfferListener, data);                                      \
      ev(data)->onDataOffer(offer);                                                                              \
    }                                                                                                            \
    static void onSelection(void* data, P##_data_control_device_v1*, P##_data_control_offer_v1* offer) {         \
      ev(data)->onSelection(kClipboard, offer);                                                                  \
    }                                                                                                            \
    static void onFinished(void* data, P##_data_control_device_v1*) { ev(data)->onFinished(); }                  \
    static void onPrimary(void* data, P##_data_control_device_v1*, P##_data_control_offer_v1* offer) {           \
      ev(data)->onSelection(kPrimary, offer);                                                                    \
    }                                                                                                            \
    static void onOffer(void* data, P##_data_control_offer_v1* offer, const char* mime) {                        \
      ev(data)->onOfferType(offer, mime);                                                                        \
    }                                                                                                            \
    static void onSend(void* data, P##_data_control_source_v1* source, const char* mime, int32_t fd) {           \
      ev(data)->onSend(source, mime, fd);                                                                        \
    }                                                                                                            \
    static void onCancelled(void* data, P##_data_control_source_v1* source) { ev(data)->onCancelled(source); }   \
    static constexpr P##_data_control_device_v1_listener kDeviceListener{onDataOffer, onSelection, onFinished,   \
                                                                         onPrimary};                             \
    static constexpr P##_data_control_offer_v1_listener kOfferListener{onOffer};                                 \
    static constexpr P##_data_control_source_v1_listener kSourceListener{onSend, onCancelled};                   \
    P##_data_control_manager_v1* manager_;                                                                       \
    std::uint32_t version_;                                                                                      \
    P##_data_control_device_v1* device_ = nullptr;                                                               \
    Events* events_ = nullptr;                                                                                   \
  };

HB_DATA_CONTROL_PROTOCOL(ExtProtocol, ext, "ext-data-control-v1", 1)
HB_DATA_CONTROL_PROTOCOL(WlrProtocol, zwlr, "wlr-data-control-unstable-v1", 2)
#undef HB_DATA_CONTROL_PROTOCOL

// One selection as the connection's thread knows it.
struct Selection {
  void* offer = nullptr;                   // the current offer of another client; null: empty or ours
  std::uint64_t offerSerial = 0;           // counts selection changes: names `offer` for the read cache
  void* source = nullptr;                  // our source while it is the selection
  std::shared_ptr<const Content> content;  // what `source` serves
  std::uint64_t lastTextGeneration = 0;
  bool fetched = true;
  bool replaced = false;
};

// Another client's offer, read whole: every type at once, so the owner
// serves them side by side instead of one after the other.
struct OfferRead {
  std::uint64_t serial = 0;  // the Selection::offerSerial it belongs to
  std::map<std::string, std::optional<Bytes>> data;
};

}  // namespace

struct WaylandSelections::Impl final : Protocol::Events {
  using Board = SelectionBoard<Impl>;

  WaylandConnection& connection;
  Options options;
  std::unique_ptr<Protocol> protocol;
  std::unique_ptr<Board> clipboard;
  std::unique_ptr<Board> primary;
  std::uint64_t nextGeneration = 0;  // main loop only
  std::array<OfferRead, 2> reads;    // main loop only

  // Connection's thread only.
  std::array<Selection, 2> selections;
  std::map<void*, std::vector<std::string>> offers;         // live offers and their types
  std::map<void*, std::shared_ptr<const Content>> sources;  // live sources of ours
  bool finished = false;

  Impl(WaylandConnection& c, Options o) : connection(c), options(o) {}
  ~Impl() override;

  // ---- connection's thread: events ----
  void onDataOffer(void* offer) override { offers[offer]; }
  void onOfferType(void* offer, const char* mime) override {
    auto it = offers.find(offer);
    if (it != offers.end()) it->second.emplace_back(mime);
  }
  void onSelection(int selection, void* offer) override;
  void onFinished() override { finished = true; }
  void onSend(void* source, const char* mime, int fd) override;
  void onCancelled(void* source) override;
  void dropOffer(void* offer);
  void install(int selection, const std::shared_ptr<const Content>& content);

  // ---- main loop ----
  std::optional<std::vector<std::vector<PasteboardType>>> itemTypes(int selection);
  std::optional<Bytes> data(int selection, std::size_t item, const PasteboardType& type);
  void readPipes(const std::vector<std::pair<std::string, int>>& pipes, OfferRead& into);
  void clear(int selection);
  void setString(int selection, const std::string& text);
  void write(int selection, const std::vector<PasteboardItem>& items);
  bool contentFetched(int selection);
  void forgetFetches(int selection);
  bool contentReplaced(int selection);
  bool usable(int selection) const { return selection == kClipboard || protocol->hasPrimary(); }
};

WaylandSelections::Impl::~Impl() {
  if (!protocol) return;
  // Our selections end with our sources; the connection stays.
  (void)connection.run([this] {
    for (auto& [source, content] : sources) protocol->destroySource(source);
    sources.clear();
    for (auto& [offer, types] : offers) protocol->destroyOffer(offer);
    offers.clear();
    protocol->destroyDevice();
  });
}

// ---------------------------------------------------------------- thread side

void WaylandSelections::Impl::dropOffer(void* offer) {
  if (!offer) return;
  if (offers.erase(offer)) protocol->destroyOffer(offer);
}

void WaylandSelections::Impl::onSelection(int selection, void* offer) {
  Selection& s = selections[selection];
  if (s.offer != offer) dropOffer(s.offer);
  s.offer = offer;
  ++s.offerSerial;
}

void WaylandSelections::Impl::onSend(void* source, const char* mime, int fd) {
  auto it = sources.find(source);
  if (it == sources.end()) {
    ::close(fd);
    return;
  }
  const Content& content = *it->second;
  const std::string type = mime;
  auto t = std::find_if(content.types.begin(), content.types.end(), [&](const auto& p) { return p.first == type; });
  if (t == content.types.end()) {
    ::close(fd);
    return;
  }
  connection.queueWrite(fd, t->second);
  if (content.textGeneration != 0 && isTextType(type)) {
    for (Selection& s : selections) {
      if (s.source == source && s.lastTextGeneration == content.textGeneration) s.fetched = true;
    }
  }
}

void WaylandSelections::Impl::onCancelled(void* source) {
  auto it = sources.find(source);
  if (it == sources.end()) return;
  const std::uint64_t generation = it->second->textGeneration;
  for (Selection& s : selections) {
    if (s.source != source) continue;
    // Still our current content, so someone else took the selection over.
    s.source = nullptr;
    s.content = nullptr;
    if (generation != 0 && generation == s.lastTextGeneration) s.replaced = true;
  }
  protocol->destroySource(source);
  sources.erase(it);
}

void WaylandSelections::Impl::install(int selection, const std::shared_ptr<const Content>& content) {
  Selection& s = selections[selection];
  void* source = content ? protocol->createSource() : nullptr;
  if (source) {
    for (const auto& [type, bytes] : content->types) protocol->offer(source, type.c_str());
    sources[source] = content;
  }
  // The source we leave behind is cancelled by the compositor and dropped then.
  s.source = source;
  s.content = source ? content : nullptr;
  protocol->setSelection(selection, source);
}

// ---------------------------------------------------------------- main loop

std::optional<std::vector<std::vector<PasteboardType>>> WaylandSelections::Impl::itemTypes(int selection) {
  if (!usable(selection)) return std::nullopt;
  if (!connection.sync().ok()) return std::nullopt;
  std::optional<std::vector<std::vector<PasteboardType>>> out;
  Status ran = connection.run([&] {
    if (finished) return;
    const Selection& s = selections[selection];
    std::vector<std::vector<PasteboardType>> items;
    if (s.source && s.content) {
      std::vector<PasteboardType> types;
      for (const auto& [type, bytes] : s.content->types) types.push_back(type);
      items.push_back(std::move(types));
    } else if (s.offer) {
      auto it = offers.find(s.offer);
      if (it != offers.end() && !it->second.empty()) items.push_back(it->second);
    }
    out = std::move(items);
  });
  if (!ran.ok()) return std::nullopt;
  return out;
}

std::optional<Bytes> WaylandSelections::Impl::data(int selection, std::size_t item, const PasteboardType& type) {
  if (item != 0 || !usable(selection)) return std::nullopt;
  OfferRead& cache = reads[selection];
  std::optional<Bytes> own;
  bool onOffer = false;
  std::uint64_t serial = 0;
  std::vector<std::pair<std::string, int>> pipes;
  Status ran = connection.run([&] {
    if (finished) return;
    const Selection& s = selections[selection];
    if (s.source && s.content) {
      for (const auto& [t, bytes] : s.content->types) {
        if (t == type) own = *bytes;
      }
      return;
    }
    if (!s.offer) return;
    auto it = offers.find(s.offer);
    if (it == offers.end() || std::find(it->second.begin(), it->second.end(), type) == it->second.end()) return;
    onOffer = true;
    serial = s.offerSerial;
    if (cache.serial == serial) return;  // read already
    // The whole offer at once: whoever saves a clipboard reads every type.
    for (const std::string& t : it->second) {
      if (std::any_of(pipes.begin(), pipes.end(), [&](const auto& p) { return p.first == t; })) continue;
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) break;
      // The request carries a duplicate of the write end: ours closes now,
      // so the read sees the end of the data once the owner closes its copy.
      protocol->receive(s.offer, t.c_str(), fds[1]);
      ::close(fds[1]);
      pipes.emplace_back(t, fds[0]);
    }
  });
  if (!ran.ok()) {
    for (auto& p : pipes) ::close(p.second);
    return std::nullopt;
  }
  if (own) return own;
  if (!onOffer) return std::nullopt;
  if (cache.serial != serial) {
    cache = OfferRead{serial, {}};
    readPipes(pipes, cache);
  }
  auto hit = cache.data.find(type);
  return hit == cache.data.end() ? std::nullopt : hit->second;
}

void WaylandSelections::Impl::readPipes(const std::vector<std::pair<std::string, int>>& pipes, OfferRead& into) {
  struct Reading {
    std::string type;
    int fd;
    Bytes bytes;
    bool done = false;
    bool failed = false;
  };
  std::vector<Reading> open;
  open.reserve(pipes.size());
  for (const auto& [type, fd] : pipes) open.push_back({type, fd, {}, false, false});
  std::size_t left = open.size();
  std::vector<pollfd> fds;
  // Each step has its bound, and the whole read one more: an owner that
  // trickles a byte within every step would otherwise hold the caller as
  // long as it liked.
  const auto deadline = std::chrono::steady_clock::now() + options.readTotalTimeout;
  while (left > 0) {
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) break;
    fds.clear();
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (open[i].done) continue;
      fds.push_back({open[i].fd, POLLIN, 0});
      which.push_back(i);
    }
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::min(options.readTimeout, remaining).count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // no owner wrote anything for a whole step: the rest are unreadable
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents == 0) continue;
      Reading& r = open[which[k]];
      std::uint8_t buf[65536];
      const ssize_t got = ::read(r.fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0 && r.bytes.size() + static_cast<std::size_t>(got) <= options.maxTransferBytes) {
        r.bytes.insert(r.bytes.end(), buf, buf + got);
        continue;
      }
      r.failed = got != 0;  // an error or too large
      r.done = true;
      --left;
    }
  }
  for (Reading& r : open) {
    ::close(r.fd);
    if (r.done && !r.failed) {
      into.data[r.type] = std::move(r.bytes);
    } else {
      into.data[r.type] = std::nullopt;
    }
  }
}

void WaylandSelections::Impl::clear(int selection) {
  if (!usable(selection)) return;
  reads[selection] = {};
  (void)connection.run([&] {
    if (!finished) install(selection, nullptr);
  });
}

void WaylandSelections::Impl::setString(int selection, const std::string& text) {
  if (!usable(selection)) return;
  auto content = std::make_shared<Content>();
  auto bytes = std::make_shared<const Bytes>(text.begin(), text.end());
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  for (const char* type : kTextTypes) {
    // STRING is Latin-1: offered only where the UTF-8 bytes are the same.
    if (std::strcmp(type, "STRING") == 0 && !ascii) continue;
    content->types.emplace_back(type, bytes);
  }
  content->types.emplace_back(kPasswordHint, std::make_shared<const Bytes>(Bytes{'s', 'e', 'c', 'r', 'e', 't'}));
  content->textGeneration = ++nextGeneration;
  reads[selection] = {};
  (void)connection.run([&] {
    if (finished) return;
    Selection& s = selections[selection];
    s.lastTextGeneration = content->textGeneration;
    s.fetched = false;
    s.replaced = false;
    install(selection, content);
  });
}

void WaylandSelections::Impl::write(int selection, const std::vector<PasteboardItem>& items) {
  if (!usable(selection) || items.empty()) return;
  auto content = std::make_shared<Content>();
  for (const PasteboardItemData& rep : items.front()) {
    if (rep.type.empty()) continue;
    const bool seen =
        std::any_of(content->types.begin(), content->types.end(), [&](const auto& p) { return p.first == rep.type; });
    if (!seen) content->types.emplace_back(rep.type, std::make_shared<const Bytes>(rep.data));
  }
  if (content->types.empty()) return;
  reads[selection] = {};
  (void)connection.run([&] {
    if (!finished) install(selection, content);
  });
}

bool WaylandSelections::Impl::contentFetched(int selection) {
  if (!usable(selection)) return true;
  bool fetched = true;
  (void)connection.run([&] { fetched = selections[selection].fetched; });
  return fetched;
}

void WaylandSelections::Impl::forgetFetches(int selection) {
  if (!usable(selection)) return;
  (void)connection.run([&] { selections[selection].fetched = false; });
}

bool WaylandSelections::Impl::contentReplaced(int selection) {
  if (!usable(selection)) return false;
  bool replaced = false;
  (void)connection.run([&] { replaced = selections[selection].replaced; });
  return replaced;
}

// ---------------------------------------------------------------- public

WaylandSelections::WaylandSelections(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WaylandSelections::~WaylandSelections() = default;

Result<std::unique_ptr<WaylandSelections>> WaylandSelections::open(WaylandConnection& connection, Options options) {
  const auto& g = connection.globals();
  if (!g.seat) return Error("wayland: the compositor has no seat");
  if (!g.dataControl()) return Error("wayland: the compositor offers no data-control protocol");
  auto impl = std::make_unique<Impl>(connection, options);
  Impl* raw = impl.get();
  bool created = false;
  Status ran = connection.run([&] {
    if (g.extDataControlVersion > 0 && connection.extDataControlManager()) {
      auto p = std::make_unique<ExtProtocol>(connection.extDataControlManager(), g.extDataControlVersion);
      p->setEvents(raw);
      raw->protocol = std::move(p);
    } else {
      auto p = std::make_unique<WlrProtocol>(connection.wlrDataControlManager(), g.wlrDataControlVersion);
      p->setEvents(raw);
      raw->protocol = std::move(p);
    }
    created = raw->protocol->createDevice(connection.seat(), raw);
  });
  if (!ran.ok()) return Error::wrap("wayland: data-control device", ran.error());
  if (!created) return Error("wayland: the data-control device could not be made");
  // The compositor sends the current selections right away.
  if (Status s = connection.sync(); !s.ok()) return Error::wrap("wayland: data-control device", s.error());
  impl->clipboard = std::make_unique<Impl::Board>(*impl, kClipboard);
  impl->primary = std::make_unique<Impl::Board>(*impl, kPrimary);
  return std::unique_ptr<WaylandSelections>(new WaylandSelections(std::move(impl)));
}

const char* WaylandSelections::protocolName() const { return impl_->protocol->name(); }
bool WaylandSelections::hasPrimary() const { return impl_->protocol->hasPrimary(); }
Pasteboard& WaylandSelections::clipboard() { return *impl_->clipboard; }
Pasteboard& WaylandSelections::primary() { return *impl_->primary; }

}  // namespace hb::app
