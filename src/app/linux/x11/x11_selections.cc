#include "app/linux/x11/x11_selections.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "app/linux/selection_board.h"
#include "app/linux/x11/x11_display.h"
#include "base/strings.h"

namespace hb::app {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Targets that describe or steer a transfer rather than carry content. They
// are never part of a snapshot and never taken from a caller's item.
// clang-format off
constexpr std::array<const char*, 26> kPseudoTargets{
    "TARGETS",        "MULTIPLE",     "TIMESTAMP",   "SAVE_TARGETS",       "DELETE",        "INSERT_PROPERTY",
    "INSERT_SELECTION", "INCR",       "LENGTH",      "LIST_LENGTH",        "CLIENT_WINDOW", "HOST_NAME",
    "PROCESS",        "TASK",         "OWNER_OS",    "USER",               "NAME",          "CLASS",
    "PIXMAP",         "DRAWABLE",     "BITMAP",      "COLORMAP",           "SPAN",          "LINE_NUMBER",
    "CHARACTER_POSITION", "COLUMN_NUMBER"};
// clang-format on

bool isPseudoTarget(const std::string& name) {
  return name.empty() || std::find_if(kPseudoTargets.begin(), kPseudoTargets.end(),
                                      [&](const char* p) { return name == p; }) != kPseudoTargets.end();
}

// The Latin-1 form of UTF-8 `text`, or nothing when it has characters beyond
// U+00FF or is not valid UTF-8.
std::optional<std::string> utf8ToLatin1(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size() &&
               (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      out.push_back(static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F)));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool isAscii(const Bytes& b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c < 0x80; });
}

// One representation we offer while owning a selection.
struct Offer {
  std::string name;
  Atom target = None;
  Atom type = None;  // the property type of the reply
  std::shared_ptr<const Bytes> bytes;
};

// What we offer for one selection, fixed once made.
struct Content {
  std::vector<Offer> offers;
  // Set for the text of setString(): serving it counts as a fetch.
  std::uint64_t textGeneration = 0;
};

struct Selection {
  Atom atom = None;
  // Guarded by Impl::mu.
  bool owned = false;
  Time ownedSince = CurrentTime;
  std::shared_ptr<const Content> content;
  std::uint64_t lastTextGeneration = 0;
  bool fetched = true;
  // Another client took the selection while it held our latest text.
  bool replaced = false;
};

// kSave hands our CLIPBOARD to the clipboard manager.
enum class CommandKind { kOwn, kRelease, kSave };

struct Command {
  CommandKind kind;
  int selection;
  std::shared_ptr<const Content> content;
  // Guarded by Impl::mu.
  bool done = false;
  bool ok = false;
  bool abandoned = false;
};

// An INCR transfer in progress: the requestor deletes the property to ask for
// the next chunk; a zero-length chunk ends it.
struct IncrTransfer {
  Window requestor;
  Atom property;
  Atom type;
  std::shared_ptr<const Bytes> bytes;
  std::size_t offset = 0;
  int selection;
  std::uint64_t textGeneration;
  SteadyClock::time_point lastActivity;
};

}  // namespace

struct X11Selections::Impl {
  using Board = SelectionBoard<Impl>;

  Options options;
  Display* reader = nullptr;  // main loop only
  Display* server = nullptr;  // serving thread only (after open())
  Window serveWindow = None;
  int wakeRead = -1;
  int wakeWrite = -1;
  std::size_t chunkBytes = 0;

  struct Atoms {
    Atom clipboard, targets, timestamp, multiple, incr, utf8String, text, plainUtf8, plain, passwordHint, atomPair,
        stampProperty, dataProperty, clipboardManager, saveTargets, saveProperty;
  } atoms{};
  std::set<Atom> pseudoAtoms;

  std::mutex mu;
  std::condition_variable cv;
  std::array<Selection, 2> selections;
  std::deque<std::shared_ptr<Command>> commands;
  bool stop = false;
  std::uint64_t nextGeneration = 0;

  std::thread thread;
  // Serving thread's own state.
  std::deque<std::pair<std::shared_ptr<Command>, SteadyClock::time_point>> awaitingTime;
  std::vector<IncrTransfer> transfers;
  // The SAVE_TARGETS request waiting for the manager's answer.
  std::shared_ptr<Command> saving;
  SteadyClock::time_point savingSince;

  std::unique_ptr<Board> clipboard;
  std::unique_ptr<Board> primary;

  ~Impl();

  // ---- main loop side ----
  bool runCommand(CommandKind kind, int selection, std::shared_ptr<const Content> content,
                  std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  std::shared_ptr<const Content> ownContent(int selection);
  std::optional<std::vector<std::vector<PasteboardType>>> itemTypes(int selection);
  std::optional<Bytes> data(int selection, std::size_t item, const PasteboardType& type);
  void clear(int selection) { runCommand(CommandKind::kRelease, selection, nullptr); }
  void setString(int selection, const std::string& text);
  void write(int selection, const std::vector<PasteboardItem>& items);
  bool contentFetched(int selection);
  void forgetFetches(int selection);
  bool contentReplaced(int selection);

  struct Property {
    Atom type = None;
    int format = 0;
    Bytes bytes;
  };
  std::optional<Property> readProperty(Window w, Atom property);
  bool waitEvent(const std::function<bool(const XEvent&)>& match, SteadyClock::time_point deadline, XEvent& out);
  std::optional<Property> convert(Atom selection, Atom target);
  Offer makeOffer(const std::string& name, Atom type, Bytes bytes);

  // ---- serving thread ----
  void serve();
  void handleEvent(XEvent& ev);
  void takeOwnership(Command& cmd, Time time);
  void startSave(const std::shared_ptr<Command>& cmd);
  void release(int selection);
  void finish(Command& cmd, bool ok);
  void answerRequest(const XSelectionRequestEvent& req);
  bool serveTarget(int selection, const Content& content, Time ownedSince, Atom target, Window requestor,
                   Atom property);
  void sendChunk(IncrTransfer& t, bool& finished);
  void markFetched(int selection, std::uint64_t textGeneration);
  void dropStalledTransfers();
  void unwatchIfIdle(Window requestor);
  int selectionIndex(Atom atom) const;
};

X11Selections::Impl::~Impl() {
  if (thread.joinable()) {
    bool ownClipboard = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      ownClipboard = selections[0].owned && selections[0].content;
    }
    // The content would end with us: the user's clipboard after a restore,
    // or text left for the user to paste.
    if (ownClipboard) runCommand(CommandKind::kSave, 0, nullptr, options.saveTimeout);
    {
      std::lock_guard<std::mutex> lock(mu);
      stop = true;
    }
    [[maybe_unused]] ssize_t n = ::write(wakeWrite, "x", 1);
    thread.join();
  }
  closeX11Display(server);
  closeX11Display(reader);
  if (wakeRead >= 0) ::close(wakeRead);
  if (wakeWrite >= 0) ::close(wakeWrite);
}

int X11Selections::Impl::selectionIndex(Atom atom) const {
  for (int i = 0; i < 2; ++i) {
    if (selections[i].atom == atom) return i;
  }
  return -1;
}

// ---------------------------------------------------------------- main loop

bool X11Selections::Impl::runCommand(CommandKind kind, int selection, std::shared_ptr<const Content> content,
                                     std::optional<std::chrono::milliseconds> timeout) {
  if (x11DisplayLost(server)) return false;
  auto cmd = std::make_shared<Command>(Command{kind, selection, std::move(content)});
  std::unique_lock<std::mutex> lock(mu);
  commands.push_back(cmd);
  [[maybe_unused]] ssize_t n = ::write(wakeWrite, "x", 1);
  // Taking ownership waits for a timestamp from the server, so it takes a
  // round trip or two; the bound only matters when the server is stuck.
  const bool finished = cv.wait_for(lock, timeout.value_or(options.requestTimeout), [&] { return cmd->done; });
  if (!finished) cmd->abandoned = true;
  return finished && cmd->ok;
}

std::shared_ptr<const Content> X11Selections::Impl::ownContent(int selection) {
  std::lock_guard<std::mutex> lock(mu);
  const Selection& s = selections[selection];
  return s.owned ? s.content : nullptr;
}

bool X11Selections::Impl::waitEvent(const std::function<bool(const XEvent&)>& match, SteadyClock::time_point deadline,
                                    XEvent& out) {
  const int fd = ConnectionNumber(reader);
  for (;;) {
    if (x11DisplayLost(reader)) return false;
    while (XPending(reader) > 0) {
      XNextEvent(reader, &out);
      if (match(out)) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()) + 1);
  }
}

std::optional<X11Selections::Impl::Property> X11Selections::Impl::readProperty(Window w, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* raw = nullptr;
  // First the size alone, so an oversized property is never transferred.
  if (XGetWindowProperty(reader, w, property, 0, 0, False, AnyPropertyType, &type, &format, &items, &after, &raw) !=
      Success) {
    return std::nullopt;
  }
  if (raw) XFree(raw);
  raw = nullptr;
  if (type == None) return std::nullopt;
  if (after > options.maxTransferBytes) {
    XDeleteProperty(reader, w, property);
    return std::nullopt;
  }
  if (XGetWindowProperty(reader, w, property, 0, static_cast<long>((after + 3) / 4), True, AnyPropertyType, &type,
                         &format, &items, &after, &raw) != Success) {
    return std::nullopt;
  }
  Property p;
  p.type = type;
  p.format = format;
  if (raw) {
    // Xlib hands 16- and 32-bit items back as native shorts and longs; keep
    // the wire's item sizes.
    if (format == 8) {
      p.bytes.assign(raw, raw + items);
    } else if (format == 16) {
      p.bytes.resize(items * 2);
      for (unsigned long i = 0; i < items; ++i) {
        const auto v = static_cast<std::uint16_t>(reinterpret_cast<const unsigned short*>(raw)[i]);
        std::memcpy(p.bytes.data() + i * 2, &v, 2);
      }
    } else if (format == 32) {
      p.bytes.resize(items * 4);
      for (unsigned long i = 0; i < items; ++i) {
        const auto v = static_cast<std::uint32_t>(reinterpret_cast<const unsigned long*>(raw)[i]);
        std::memcpy(p.bytes.data() + i * 4, &v, 4);
      }
    }
    XFree(raw);
  }
  if (after != 0) return std::nullopt;  // grew while we read it
  return p;
}

std::optional<X11Selections::Impl::Property> X11Selections::Impl::convert(Atom selection, Atom target) {
  // A fresh window per request: a late answer to an earlier request that
  // timed out lands on a window that is gone instead of in this one.
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  const Window w = XCreateWindow(reader, DefaultRootWindow(reader), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                                 CopyFromParent, CWEventMask, &attrs);
  const Atom prop = atoms.dataProperty;
  XConvertSelection(reader, selection, target, prop, w, CurrentTime);
  XFlush(reader);

  std::optional<Property> result;
  XEvent ev;
  // Each step has its own bound, and the whole read one more: an owner that
  // sends an INCR chunk just within every step's bound would otherwise hold
  // the caller for as long as it liked.
  const auto readDeadline = SteadyClock::now() + options.readTimeout;
  const auto stepDeadline = [&] { return std::min(SteadyClock::now() + options.requestTimeout, readDeadline); };
  auto deadline = stepDeadline();
  if (waitEvent([&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == w; }, deadline,
                ev) &&
      ev.xselection.property != None) {
    result = readProperty(w, ev.xselection.property);
    if (result && result->type == atoms.incr) {
      // Reading (and so deleting) the INCR property asked for the first chunk.
      Property whole;
      whole.type = None;
      bool complete = false;
      for (;;) {
        deadline = stepDeadline();
        const Atom got = ev.xselection.property;
        if (!waitEvent(
                [&](const XEvent& e) {
                  return e.type == PropertyNotify && e.xproperty.window == w && e.xproperty.atom == got &&
                         e.xproperty.state == PropertyNewValue;
                },
                deadline, ev)) {
          break;
        }
        auto chunk = readProperty(w, got);
        if (!chunk) break;
        if (chunk->bytes.empty()) {
          complete = true;
          break;
        }
        if (whole.type == None) {
          whole.type = chunk->type;
          whole.format = chunk->format;
        }
        if (whole.bytes.size() + chunk->bytes.size() > options.maxTransferBytes) break;
        whole.bytes.insert(whole.bytes.end(), chunk->bytes.begin(), chunk->bytes.end());
        ev.xselection.property = got;  // keep the property for the next round
      }
      result = complete ? std::optional<Property>(std::move(whole)) : std::nullopt;
    }
  }
  XDestroyWindow(reader, w);
  XFlush(reader);
  return result;
}

std::optional<std::vector<std::vector<PasteboardType>>> X11Selections::Impl::itemTypes(int selection) {
  if (x11DisplayLost(reader)) return std::nullopt;
  const Atom sel = selections[selection].atom;
  const Window owner = XGetSelectionOwner(reader, sel);
  if (x11DisplayLost(reader)) return std::nullopt;
  if (owner == None) return std::vector<std::vector<PasteboardType>>{};
  if (owner == serveWindow) {
    auto content = ownContent(selection);
    if (!content || content->offers.empty()) return std::vector<std::vector<PasteboardType>>{};
    std::vector<PasteboardType> types;
    for (const Offer& o : content->offers) types.push_back(o.name);
    return std::vector<std::vector<PasteboardType>>{std::move(types)};
  }
  auto reply = convert(sel, atoms.targets);
  // Some owners label the list TARGETS instead of ATOM.
  if (!reply || reply->format != 32 || (reply->type != XA_ATOM && reply->type != atoms.targets)) return std::nullopt;
  std::vector<Atom> list;
  std::set<Atom> seen;
  for (std::size_t i = 0; i + 4 <= reply->bytes.size() && list.size() < options.maxTargets; i += 4) {
    std::uint32_t v;
    std::memcpy(&v, reply->bytes.data() + i, 4);
    const Atom a = v;
    if (a == None || pseudoAtoms.count(a) || !seen.insert(a).second) continue;
    list.push_back(a);
  }
  std::vector<PasteboardType> types;
  if (!list.empty()) {
    std::vector<char*> names(list.size(), nullptr);
    // An atom unknown to the server (a broken owner) fails the whole batch.
    if (!XGetAtomNames(reader, list.data(), static_cast<int>(list.size()), names.data())) return std::nullopt;
    for (char* n : names) {
      if (!n) continue;
      std::string name(n);
      XFree(n);
      if (!isPseudoTarget(name)) types.push_back(std::move(name));
    }
  }
  if (types.empty()) return std::vector<std::vector<PasteboardType>>{};
  return std::vector<std::vector<PasteboardType>>{std::move(types)};
}

std::optional<Bytes> X11Selections::Impl::data(int selection, std::size_t item, const PasteboardType& type) {
  if (item != 0 || isPseudoTarget(type) || x11DisplayLost(reader)) return std::nullopt;
  const Atom sel = selections[selection].atom;
  const Window owner = XGetSelectionOwner(reader, sel);
  if (owner == None || x11DisplayLost(reader)) return std::nullopt;
  if (owner == serveWindow) {
    auto content = ownContent(selection);
    if (!content) return std::nullopt;
    for (const Offer& o : content->offers) {
      if (o.name == type) return *o.bytes;
    }
    return std::nullopt;
  }
  // Interned even when new: an owner needs no atom for a type until someone asks.
  const Atom target = XInternAtom(reader, type.c_str(), False);
  if (target == None) return std::nullopt;
  auto reply = convert(sel, target);
  if (!reply || reply->type == None) return std::nullopt;
  return std::move(reply->bytes);
}

Offer X11Selections::Impl::makeOffer(const std::string& name, Atom type, Bytes bytes) {
  Offer o;
  o.name = name;
  o.target = XInternAtom(reader, name.c_str(), False);
  o.type = type == None ? o.target : type;
  o.bytes = std::make_shared<const Bytes>(std::move(bytes));
  return o;
}

void X11Selections::Impl::setString(int selection, const std::string& text) {
  auto content = std::make_shared<Content>();
  const Bytes utf8(text.begin(), text.end());
  content->offers.push_back(makeOffer("UTF8_STRING", atoms.utf8String, utf8));
  content->offers.push_back(makeOffer(Pasteboard::kPlainText, None, utf8));
  if (auto latin1 = utf8ToLatin1(text)) {
    content->offers.push_back(makeOffer("STRING", XA_STRING, Bytes(latin1->begin(), latin1->end())));
  }
  content->offers.push_back(makeOffer("TEXT", isAscii(utf8) ? XA_STRING : atoms.utf8String, utf8));
  content->offers.push_back(makeOffer("text/plain", None, utf8));
  // Clipboard history managers skip content that carries this hint: the
  // dictated text is transient and may be private.
  const std::string secret = "secret";
  content->offers.push_back(makeOffer("x-kde-passwordManagerHint", None, Bytes(secret.begin(), secret.end())));
  {
    std::lock_guard<std::mutex> lock(mu);
    content->textGeneration = ++nextGeneration;
    selections[selection].lastTextGeneration = content->textGeneration;
    selections[selection].fetched = false;
    selections[selection].replaced = false;
  }
  runCommand(CommandKind::kOwn, selection, std::move(content));
}

void X11Selections::Impl::write(int selection, const std::vector<PasteboardItem>& items) {
  // A selection holds one item: the first one is offered.
  auto content = std::make_shared<Content>();
  if (!items.empty()) {
    for (const PasteboardItemData& rep : items.front()) {
      if (isPseudoTarget(rep.type) || rep.data.size() > options.maxTransferBytes) continue;
      const bool seen = std::any_of(content->offers.begin(), content->offers.end(),
                                    [&](const Offer& o) { return o.name == rep.type; });
      if (seen) continue;
      Atom type = None;
      // TEXT answers in a real encoding; which one the bytes were in is not
      // kept, so guess from the bytes.
      if (rep.type == "TEXT") type = isAscii(rep.data) ? XA_STRING : atoms.utf8String;
      content->offers.push_back(makeOffer(rep.type, type, rep.data));
    }
  }
  if (content->offers.empty()) {
    runCommand(CommandKind::kRelease, selection, nullptr);
    return;
  }
  runCommand(CommandKind::kOwn, selection, std::move(content));
}

bool X11Selections::Impl::contentFetched(int selection) {
  std::lock_guard<std::mutex> lock(mu);
  return selections[selection].fetched;
}

void X11Selections::Impl::forgetFetches(int selection) {
  std::lock_guard<std::mutex> lock(mu);
  selections[selection].fetched = false;
}

bool X11Selections::Impl::contentReplaced(int selection) {
  std::lock_guard<std::mutex> lock(mu);
  return selections[selection].replaced;
}

// ------------------------------------------------------------ serving thread

void X11Selections::Impl::serve() {
  const int xfd = ConnectionNumber(server);
  for (;;) {
    std::deque<std::shared_ptr<Command>> todo;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stop) return;
      todo.swap(commands);
    }
    if (x11DisplayLost(server)) {
      // Nothing more can be served or owned; callers see failures at once.
      for (auto& cmd : todo) finish(*cmd, false);
      for (auto& waiting : awaitingTime) finish(*waiting.first, false);
      awaitingTime.clear();
      if (saving) finish(*saving, false);
      saving.reset();
      std::lock_guard<std::mutex> lock(mu);
      for (Selection& sel : selections) {
        sel.owned = false;
        sel.content = nullptr;
      }
      return;
    }
    for (auto& cmd : todo) {
      if (cmd->kind == CommandKind::kRelease) {
        release(cmd->selection);
        XSync(server, False);
        finish(*cmd, true);
      } else if (cmd->kind == CommandKind::kSave) {
        startSave(cmd);
      } else {
        // Ownership needs a real server time: a zero-length append to our own
        // window's property yields a PropertyNotify carrying one.
        XChangeProperty(server, serveWindow, atoms.stampProperty, XA_ATOM, 8, PropModeAppend, nullptr, 0);
        awaitingTime.emplace_back(cmd, SteadyClock::now());
      }
    }
    XFlush(server);
    while (XPending(server) > 0) {
      XEvent ev;
      XNextEvent(server, &ev);
      handleEvent(ev);
    }
    dropStalledTransfers();
    while (!awaitingTime.empty() && SteadyClock::now() - awaitingTime.front().second > options.requestTimeout) {
      finish(*awaitingTime.front().first, false);
      awaitingTime.pop_front();
    }
    if (saving && SteadyClock::now() - savingSince > options.saveTimeout) {
      finish(*saving, false);
      saving.reset();
    }
    XFlush(server);

    pollfd fds[2] = {{xfd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    const int timeout = (transfers.empty() && awaitingTime.empty() && !saving) ? -1 : 100;
    ::poll(fds, 2, timeout);
    if (fds[1].revents & POLLIN) {
      char buf[64];
      while (::read(wakeRead, buf, sizeof buf) > 0) {
      }
    }
  }
}

void X11Selections::Impl::finish(Command& cmd, bool ok) {
  std::lock_guard<std::mutex> lock(mu);
  cmd.done = true;
  cmd.ok = ok;
  cv.notify_all();
}

void X11Selections::Impl::handleEvent(XEvent& ev) {
  switch (ev.type) {
    case PropertyNotify: {
      const XPropertyEvent& p = ev.xproperty;
      if (p.window == serveWindow && p.atom == atoms.stampProperty && p.state == PropertyNewValue) {
        if (!awaitingTime.empty()) {
          auto cmd = awaitingTime.front().first;
          awaitingTime.pop_front();
          takeOwnership(*cmd, p.time);
        }
        return;
      }
      if (p.state != PropertyDelete) return;
      for (std::size_t i = 0; i < transfers.size(); ++i) {
        if (transfers[i].requestor != p.window || transfers[i].property != p.atom) continue;
        bool finished = false;
        sendChunk(transfers[i], finished);
        if (finished) {
          const Window w = transfers[i].requestor;
          transfers.erase(transfers.begin() + static_cast<std::ptrdiff_t>(i));
          unwatchIfIdle(w);
        }
        return;
      }
      return;
    }
    case SelectionRequest: answerRequest(ev.xselectionrequest); return;
    case SelectionNotify: {
      // The clipboard manager's answer to SAVE_TARGETS: it has our content
      // now (a property), or refused (None).
      const XSelectionEvent& n = ev.xselection;
      if (saving && n.requestor == serveWindow && n.selection == atoms.clipboardManager) {
        finish(*saving, n.property != None);
        saving.reset();
      }
      return;
    }
    case SelectionClear: {
      const int index = selectionIndex(ev.xselectionclear.selection);
      if (index < 0 || ev.xselectionclear.window != serveWindow) return;
      std::lock_guard<std::mutex> lock(mu);
      Selection& s = selections[index];
      // A clear older than our latest ownership belongs to a previous term.
      if (ev.xselectionclear.time != CurrentTime && s.ownedSince != CurrentTime &&
          ev.xselectionclear.time < s.ownedSince) {
        return;
      }
      if (s.content && s.content->textGeneration != 0 && s.content->textGeneration == s.lastTextGeneration) {
        s.replaced = true;
      }
      s.owned = false;
      s.content = nullptr;
      return;
    }
    default: return;
  }
}

void X11Selections::Impl::takeOwnership(Command& cmd, Time time) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (cmd.abandoned) {
      cmd.done = true;
      return;
    }
    Selection& s = selections[cmd.selection];
    // Stored first: the main loop answers from it as soon as it sees us as owner.
    s.owned = true;
    s.ownedSince = time;
    s.content = cmd.content;
  }
  const Atom sel = selections[cmd.selection].atom;
  XSetSelectionOwner(server, sel, serveWindow, time);
  const bool ok = XGetSelectionOwner(server, sel) == serveWindow;
  if (!ok) {
    std::lock_guard<std::mutex> lock(mu);
    selections[cmd.selection].owned = false;
    selections[cmd.selection].content = nullptr;
  }
  finish(cmd, ok);
}

void X11Selections::Impl::startSave(const std::shared_ptr<Command>& cmd) {
  std::shared_ptr<const Content> content;
  Time since = CurrentTime;
  {
    std::lock_guard<std::mutex> lock(mu);
    const Selection& s = selections[cmd->selection];
    if (s.owned) {
      content = s.content;
      since = s.ownedSince;
    }
  }
  if (!content || saving || XGetSelectionOwner(server, atoms.clipboardManager) == None) {
    finish(*cmd, false);
    return;
  }
  // The targets to keep, as the convention allows; a manager that ignores
  // the list saves every target we offer, which are the same.
  std::vector<long> targets;
  for (const Offer& o : content->offers) targets.push_back(static_cast<long>(o.target));
  XChangeProperty(server, serveWindow, atoms.saveProperty, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(targets.data()), static_cast<int>(targets.size()));
  XConvertSelection(server, atoms.clipboardManager, atoms.saveTargets, atoms.saveProperty, serveWindow, since);
  saving = cmd;
  savingSince = SteadyClock::now();
}

void X11Selections::Impl::release(int selection) {
  Time since;
  {
    std::lock_guard<std::mutex> lock(mu);
    Selection& s = selections[selection];
    if (!s.owned) return;
    s.owned = false;
    s.content = nullptr;
    since = s.ownedSince;
  }
  // With our own acquisition time: if someone took over since, the server
  // ignores this instead of taking their selection away.
  XSetSelectionOwner(server, selections[selection].atom, None, since);
}

void X11Selections::Impl::answerRequest(const XSelectionRequestEvent& req) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = server;
  reply.requestor = req.requestor;
  reply.selection = req.selection;
  reply.target = req.target;
  reply.property = None;
  reply.time = req.time;

  // Obsolete requestors leave the property out and mean the target's name.
  const Atom property = req.property == None ? req.target : req.property;
  const int index = selectionIndex(req.selection);
  std::shared_ptr<const Content> content;
  Time since = CurrentTime;
  if (index >= 0) {
    std::lock_guard<std::mutex> lock(mu);
    const Selection& s = selections[index];
    if (s.owned) {
      content = s.content;
      since = s.ownedSince;
    }
  }
  // A request naming our own window as requestor would have us write into
  // it and change its event mask, on which taking ownership depends.
  const bool current = req.owner == serveWindow && req.requestor != serveWindow && content &&
                       (req.time == CurrentTime || since == CurrentTime || req.time >= since);
  if (current) {
    if (req.target == atoms.multiple) {
      if (req.property != None) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* raw = nullptr;
        if (XGetWindowProperty(server, req.requestor, req.property, 0, 4096, False, AnyPropertyType, &type, &format,
                               &items, &after, &raw) == Success &&
            raw) {
          if (format == 32) {
            auto* pairs = reinterpret_cast<unsigned long*>(raw);
            for (unsigned long i = 0; i + 1 < items; i += 2) {
              if (pairs[i + 1] == None || !serveTarget(index, *content, since, pairs[i], req.requestor, pairs[i + 1])) {
                pairs[i + 1] = None;  // tells the requestor this pair failed
              }
            }
            XChangeProperty(server, req.requestor, req.property, atoms.atomPair, 32, PropModeReplace, raw,
                            static_cast<int>(items));
            reply.property = property;
          }
          XFree(raw);
        }
      }
    } else if (serveTarget(index, *content, since, req.target, req.requestor, property)) {
      reply.property = property;
    }
  }
  XSendEvent(server, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
}

bool X11Selections::Impl::serveTarget(int selection, const Content& content, Time ownedSince, Atom target,
                                      Window requestor, Atom property) {
  if (target == atoms.targets) {
    std::vector<long> list{static_cast<long>(atoms.targets), static_cast<long>(atoms.timestamp)};
    for (const Offer& o : content.offers) list.push_back(static_cast<long>(o.target));
    XChangeProperty(server, requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
    return true;
  }
  if (target == atoms.timestamp) {
    long t = static_cast<long>(ownedSince);
    XChangeProperty(server, requestor, property, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&t),
                    1);
    return true;
  }
  const Offer* offer = nullptr;
  for (const Offer& o : content.offers) {
    if (o.target == target) offer = &o;
  }
  if (!offer) return false;
  // The hint is read by clipboard managers deciding whether to keep it; that
  // is not a paste.
  const std::uint64_t generation = target == atoms.passwordHint ? 0 : content.textGeneration;
  const Bytes& b = *offer->bytes;
  if (b.size() <= chunkBytes) {
    XChangeProperty(server, requestor, property, offer->type, 8, PropModeReplace, b.data(), static_cast<int>(b.size()));
    markFetched(selection, generation);
    return true;
  }
  // Too large for one request: announce the size and send chunks as the
  // requestor deletes the property. We must watch its window for that.
  bool watched =
      std::any_of(transfers.begin(), transfers.end(), [&](const IncrTransfer& t) { return t.requestor == requestor; });
  if (!watched && requestor != serveWindow) XSelectInput(server, requestor, PropertyChangeMask);
  // A new request for the same property supersedes an unfinished one.
  transfers.erase(
      std::remove_if(transfers.begin(), transfers.end(),
                     [&](const IncrTransfer& t) { return t.requestor == requestor && t.property == property; }),
      transfers.end());
  long size = static_cast<long>(b.size());
  XChangeProperty(server, requestor, property, atoms.incr, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size),
                  1);
  transfers.push_back(
      IncrTransfer{requestor, property, offer->type, offer->bytes, 0, selection, generation, SteadyClock::now()});
  return true;
}

void X11Selections::Impl::sendChunk(IncrTransfer& t, bool& finished) {
  const Bytes& b = *t.bytes;
  const std::size_t n = std::min(chunkBytes, b.size() - t.offset);
  XChangeProperty(server, t.requestor, t.property, t.type, 8, PropModeReplace, b.data() + t.offset,
                  static_cast<int>(n));
  t.offset += n;
  t.lastActivity = SteadyClock::now();
  // The chunk of length zero ends the transfer.
  finished = n == 0;
  if (finished) markFetched(t.selection, t.textGeneration);
}

void X11Selections::Impl::markFetched(int selection, std::uint64_t textGeneration) {
  if (textGeneration == 0) return;
  std::lock_guard<std::mutex> lock(mu);
  Selection& s = selections[selection];
  if (s.lastTextGeneration == textGeneration) s.fetched = true;
}

void X11Selections::Impl::dropStalledTransfers() {
  const auto now = SteadyClock::now();
  std::vector<Window> dropped;
  transfers.erase(std::remove_if(transfers.begin(), transfers.end(),
                                 [&](const IncrTransfer& t) {
                                   if (now - t.lastActivity < options.incrStallTimeout) return false;
                                   dropped.push_back(t.requestor);
                                   return true;
                                 }),
                  transfers.end());
  for (Window w : dropped) unwatchIfIdle(w);
}

void X11Selections::Impl::unwatchIfIdle(Window requestor) {
  const bool busy =
      std::any_of(transfers.begin(), transfers.end(), [&](const IncrTransfer& t) { return t.requestor == requestor; });
  // Our own window keeps the mask it was made with.
  if (!busy && requestor != serveWindow) XSelectInput(server, requestor, NoEventMask);
}

// ------------------------------------------------------------------- public

X11Selections::X11Selections(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Selections::~X11Selections() = default;

Pasteboard& X11Selections::clipboard() { return *impl_->clipboard; }
Pasteboard& X11Selections::primary() { return *impl_->primary; }

Result<std::unique_ptr<X11Selections>> X11Selections::open(const char* displayName, Options options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  // Requestors may destroy their window while we still write to it, so
  // errors on these connections are expected and not worth a line.
  impl->reader = openX11Display(displayName, true);
  if (impl->reader) impl->server = openX11Display(displayName, true);
  if (!impl->reader || !impl->server) {
    return Error(strformat("X11 selections: cannot open display %s", quote(XDisplayName(displayName)).c_str()));
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0) return Error("X11 selections: pipe failed");
  impl->wakeRead = pipeFds[0];
  impl->wakeWrite = pipeFds[1];

  // clang-format off
  const char* names[] = {"CLIPBOARD",   "TARGETS",    "TIMESTAMP",
                         "MULTIPLE",    "INCR",       "UTF8_STRING",
                         "TEXT",        Pasteboard::kPlainText, "text/plain",
                         "x-kde-passwordManagerHint", "ATOM_PAIR", "_HB_SELECTION_TIME",
                         "_HB_SELECTION_DATA", "CLIPBOARD_MANAGER", "SAVE_TARGETS",
                         "_HB_SAVE_TARGETS"};
  // clang-format on
  constexpr int kNames = sizeof(names) / sizeof(names[0]);
  Atom got[kNames];
  XInternAtoms(impl->reader, const_cast<char**>(names), kNames, False, got);
  impl->atoms = Impl::Atoms{got[0], got[1], got[2],  got[3],  got[4],  got[5],  got[6],  got[7],
                            got[8], got[9], got[10], got[11], got[12], got[13], got[14], got[15]};
  std::array<Atom, kPseudoTargets.size()> pseudo;
  XInternAtoms(impl->reader, const_cast<char**>(kPseudoTargets.data()), static_cast<int>(kPseudoTargets.size()), False,
               pseudo.data());
  impl->pseudoAtoms.insert(pseudo.begin(), pseudo.end());
  impl->selections[0].atom = impl->atoms.clipboard;
  impl->selections[1].atom = XA_PRIMARY;

  long maxWords = XExtendedMaxRequestSize(impl->server);
  if (maxWords == 0) maxWords = XMaxRequestSize(impl->server);
  // Leave room for the ChangeProperty request's own header.
  const std::size_t serverMax = static_cast<std::size_t>(maxWords) * 4 - 100;
  impl->chunkBytes = std::max<std::size_t>(1, std::min(options.maxChunkBytes, serverMax));

  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  impl->serveWindow = XCreateWindow(impl->server, DefaultRootWindow(impl->server), -10, -10, 1, 1, 0, CopyFromParent,
                                    InputOnly, CopyFromParent, CWEventMask, &attrs);
  XSync(impl->server, False);

  impl->clipboard = std::make_unique<Impl::Board>(*impl, 0);
  impl->primary = std::make_unique<Impl::Board>(*impl, 1);
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->serve(); });
  return std::unique_ptr<X11Selections>(new X11Selections(std::move(impl)));
}

}  // namespace hb::app
