/*
 * Provides three test helpers: a private Xvfb server run as a child process, an Xlib selection
 * client, and child processes fed through pipes. X11Peer keeps two Display connections. The
 * serving one belongs to a background thread that answers selection requests, splitting large data
 * into INCR chunks. The reading one is used by calling-thread methods that convert selections into
 * a property on a throwaway window. own() stores the offers in the mutex-guarded Impl and wakes
 * the thread through a pipe so that the serving connection takes ownership. A process-wide error
 * handler silences errors on peer connections only.
 */
#include "x11_peer.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace hb::app::testing {
namespace {

// Recovers the Display* that the header keeps as an opaque void* in serve_ and read_.
Display* dpy(void* p) { return static_cast<Display*>(p); }

// With only_if_exists False, the server creates the atom when it does not exist yet.
Atom atom(Display* d, const std::string& name) { return XInternAtom(d, name.c_str(), False); }

// Gives an empty string for None and when the server returns no name, so callers never see a null
// pointer.
std::string atomName(Display* d, Atom a) {
  if (a == None) return "";
  char* n = XGetAtomName(d, a);
  if (!n) return "";
  std::string s(n);
  XFree(n);
  return s;
}

// Waits for an event matching `match` on `d` until `deadline`.
template <class Match>
bool waitFor(Display* d, std::chrono::steady_clock::time_point deadline, XEvent& ev, Match match) {
  // Queued events are drained first, because poll on the socket cannot see events Xlib has already
  // buffered. Events that do not match are consumed and lost.
  for (;;) {
    while (XPending(d) > 0) {
      XNextEvent(d, &ev);
      if (match(ev)) return true;
    }
    // duration_cast truncates, so the +1 on poll lets the wait reach past the deadline and the
    // next pass ends it instead of spinning.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count()) + 1);
  }
}

// Reads and deletes a whole property; 32-bit items become 4 bytes each.
bool takeProperty(Display* d, Window w, Atom prop, Atom& type, PeerBytes& out) {
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* raw = nullptr;
  // Passing delete=True removes the property once read. During INCR this deletion is what tells
  // the owner to write the next chunk. The length in 32-bit units covers any property.
  if (XGetWindowProperty(d, w, prop, 0, 0x7fffffff / 4, True, AnyPropertyType, &type, &format, &n, &after, &raw) !=
      Success) {
    return false;
  }
  out.clear();
  if (raw) {
    // Xlib hands format-32 items back as unsigned long (8 bytes on LP64), so each is narrowed and
    // its 4 bytes are appended in host order.
    if (format == 32) {
      for (unsigned long i = 0; i < n; ++i) {
        auto v = static_cast<std::uint32_t>(reinterpret_cast<unsigned long*>(raw)[i]);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&v);
        out.insert(out.end(), b, b + 4);
      }
    } else {
      // Format 8 gives n bytes and format 16 gives 2n bytes.
      out.assign(raw, raw + n * (format / 8));
    }
    XFree(raw);
  }
  // A missing property still returns Success with type None; that counts as failure here and
  // leaves out empty.
  return type != None;
}

// Errors on the peer's own connections are expected (windows vanish while
// it writes to them) and ignored; any other connection's errors go to the
// handler that was there before, so the adapter's own handling stays tested.
std::mutex gPeerMu;
// Every open peer connection, guarded by gPeerMu; gPrevious holds the handler that was installed
// before peerErrors.
std::vector<Display*> gPeerDisplays;
XErrorHandler gPrevious = nullptr;

int peerErrors(Display* d, XErrorEvent* e) {
  XErrorHandler previous;
  {
    std::lock_guard<std::mutex> lock(gPeerMu);
    // The previous handler is copied under the lock and called after it is released, so it never
    // runs while gPeerMu is held.
    if (std::find(gPeerDisplays.begin(), gPeerDisplays.end(), d) != gPeerDisplays.end()) return 0;
    previous = gPrevious;
  }
  return previous ? previous(d, e) : 0;
}

Display* openPeerDisplay(const std::string& name) {
  Display* d = XOpenDisplay(name.c_str());
  std::lock_guard<std::mutex> lock(gPeerMu);
  // The handler is reinstalled on each open. The check keeps a second peer from recording
  // peerErrors as "previous", which would make it call itself.
  XErrorHandler old = XSetErrorHandler(peerErrors);
  if (old != peerErrors) gPrevious = old;
  if (d) gPeerDisplays.push_back(d);
  return d;
}

void closePeerDisplay(void* p) {
  if (!p) return;
  // The display stays listed until after XCloseDisplay, so errors flushed during the close are
  // still ignored.
  XCloseDisplay(dpy(p));
  std::lock_guard<std::mutex> lock(gPeerMu);
  gPeerDisplays.erase(std::remove(gPeerDisplays.begin(), gPeerDisplays.end(), dpy(p)), gPeerDisplays.end());
}

}  // namespace

// State shared by the serving thread and callers; every field is read or written under mu.
struct X11Peer::Impl {
  std::mutex mu;
  Window serveWindow = None;
  Atom selection = None;
  std::vector<Offer> offers;
  // INCR threshold and piece size in bytes; an offer strictly larger than this goes by INCR.
  std::size_t chunk = 0;
  bool answer = true;
  // Target names of every SelectionRequest in arrival order, including ones left unanswered.
  std::vector<std::string> requested;
  struct Incr {
    Window requestor;
    Atom property;
    Atom type;
    PeerBytes bytes;
    // Bytes of `bytes` already written to the requestor's property.
    std::size_t offset = 0;
  };
  // Pending INCR transfers, found by requestor window and property when a PropertyDelete arrives.
  std::vector<Incr> incrs;
};

// ------------------------------------------------------------------ Xvfb

std::unique_ptr<Xvfb> Xvfb::start(int number) {
  const std::string name = ":" + std::to_string(number);
  pid_t pid = fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    // Goes down with the test program even when that one dies abruptly.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Server chatter on stdout and stderr goes to /dev/null so test output stays clean.
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    // -noreset: by default the server resets when its last client leaves,
    // and refuses connections meanwhile; tests connect and leave all the time.
    execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset", nullptr);
    // _exit, not exit, so the forked child runs none of the parent's atexit handlers or static
    // destructors when exec fails.
    _exit(127);
  }
  auto server = std::unique_ptr<Xvfb>(new Xvfb(pid, name));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 20 ms. If the child has exited, startup failed; if a connection opens, the server
  // is ready.
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // Marks the child as already reaped, so the destructor neither signals nor waits on a stale
      // PID.
      server->pid_ = -1;  // it exited (not installed, or the display is taken)
      return nullptr;
    }
    if (Display* d = XOpenDisplay(name.c_str())) {
      XCloseDisplay(d);
      return server;
    }
    usleep(20 * 1000);
  }
  // On timeout the unique_ptr is destroyed here, and its destructor terminates the half-started
  // server.
  return nullptr;
}

Xvfb::~Xvfb() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

// -------------------------------------------------------------- X11Peer

X11Peer::X11Peer(const std::string& display) : impl_(std::make_unique<Impl>()) {
  // Each connection is only touched by one thread: serve_ by serveLoop and read_ by the caller. No
  // Display is shared between threads.
  serve_ = openPeerDisplay(display);
  read_ = openPeerDisplay(display);
  // With a failed connection neither the window nor the thread is created; the destructor still
  // closes whichever connection did open.
  if (!ok()) return;
  Display* d = dpy(serve_);
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  impl_->serveWindow = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                                     CWEventMask, &attrs);
  // XSync makes the window exist on the server before the thread names it as owner.
  XSync(d, False);
  if (pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) return;
  thread_ = std::thread([this] { serveLoop(); });
}

X11Peer::~X11Peer() {
  if (thread_.joinable()) {
    // stop_ is set before the wake byte, so the thread sees it as soon as poll returns.
    stop_ = true;
    [[maybe_unused]] auto n = write(wake_[1], "x", 1);
    thread_.join();
  }
  closePeerDisplay(serve_);
  closePeerDisplay(read_);
  // Either end is -1 when pipe2 failed.
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

bool X11Peer::own(const std::string& selection, std::vector<Offer> offers, std::size_t chunk, bool answer) {
  // The X server sends requests to the connection that took ownership, so
  // the serving thread takes it; this side waits until it shows.
  Display* r = dpy(read_);
  Atom sel = atom(r, selection);
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // The thread reads selection, offers and chunk under the same lock, so it never serves a
    // half-replaced set.
    impl_->selection = sel;
    impl_->offers = std::move(offers);
    impl_->chunk = chunk;
    impl_->answer = answer;
  }
  // The byte 'o' asks the serving thread to claim ownership on its own connection.
  [[maybe_unused]] auto n = write(wake_[1], "o", 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < deadline) {
    // Success is seen through the reading connection: the owner must become the serving window
    // within 3 s, checked every 5 ms.
    if (XGetSelectionOwner(r, sel) == impl_->serveWindow) return true;
    usleep(5 * 1000);
  }
  return false;
}

void X11Peer::serveLoop() {
  Display* d = dpy(serve_);
  Impl& s = *impl_;
  const Atom targets = atom(d, "TARGETS");
  const Atom incr = atom(d, "INCR");
  while (!stop_) {
    char buf[16];
    ssize_t got;
    // The pipe is non-blocking, so this drains every queued byte. One or more 'o' bytes cause a
    // single ownership claim; 'x' only wakes the loop.
    while ((got = ::read(wake_[0], buf, sizeof buf)) > 0) {
      if (std::find(buf, buf + got, 'o') != buf + got) {
        std::lock_guard<std::mutex> lock(s.mu);
        XSetSelectionOwner(d, s.selection, s.serveWindow, CurrentTime);
        XFlush(d);
      }
    }
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      std::lock_guard<std::mutex> lock(s.mu);
      if (ev.type == SelectionRequest) {
        const XSelectionRequestEvent& req = ev.xselectionrequest;
        // Recorded before the answer check, so a silent owner still shows who asked for what.
        s.requested.push_back(atomName(d, req.target));
        // No SelectionNotify is sent, which leaves the requestor to time out.
        if (!s.answer) continue;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        // None means refusal, and it stays that way unless a target matches below.
        reply.property = None;
        if (req.target == targets) {
          // Format-32 data is passed to Xlib as longs. TARGETS comes first, then each offer's
          // target in order.
          std::vector<long> list{static_cast<long>(targets)};
          for (const Offer& o : s.offers) list.push_back(static_cast<long>(atom(d, o.target)));
          XChangeProperty(d, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
          reply.property = req.property;
        } else {
          for (const Offer& o : s.offers) {
            if (atom(d, o.target) != req.target) continue;
            // Example: a 1 MiB offer with chunk 256 KiB is sent as INCR with the total size. The
            // requestor's window is watched for deletes so each later piece follows its read.
            if (o.bytes.size() > s.chunk) {
              XSelectInput(d, req.requestor, PropertyChangeMask);
              long size = static_cast<long>(o.bytes.size());
              XChangeProperty(d, req.requestor, req.property, incr, 32, PropModeReplace,
                              reinterpret_cast<unsigned char*>(&size), 1);
              // The transfer keeps its own copy of the bytes, so a later own() does not disturb
              // it.
              s.incrs.push_back({req.requestor, req.property, req.target, o.bytes, 0});
            } else {
              XChangeProperty(d, req.requestor, req.property, req.target, 8, PropModeReplace, o.bytes.data(),
                              static_cast<int>(o.bytes.size()));
            }
            reply.property = req.property;
          }
        }
        // With NoEventMask the event goes to the client that created the requestor window.
        XSendEvent(d, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
      } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
        for (auto it = s.incrs.begin(); it != s.incrs.end(); ++it) {
          if (it->requestor != ev.xproperty.window || it->property != ev.xproperty.atom) continue;
          // Example: 600 KiB with chunk 256 KiB sends 256, 256 and 88 KiB, then 0 bytes. The empty
          // property ends the transfer and the entry is dropped.
          const std::size_t n = std::min(s.chunk, it->bytes.size() - it->offset);
          XChangeProperty(d, it->requestor, it->property, it->type, 8, PropModeReplace, it->bytes.data() + it->offset,
                          static_cast<int>(n));
          it->offset += n;
          // The loop breaks straight after erase, since the iterator is then invalid.
          if (n == 0) s.incrs.erase(it);
          break;
        }
      }
    }
    // Replies must reach the server before the thread sleeps in poll.
    XFlush(d);
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // The 100 ms timeout is a fallback; new events or a wake byte end the wait sooner.
    poll(fds, 2, 100);
  }
}

X11Peer::Read X11Peer::read(const std::string& selection, const std::string& target,
                            std::chrono::milliseconds timeout) {
  Display* d = dpy(read_);
  Read result;
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                           CWEventMask, &attrs);
  const Atom prop = atom(d, "PEER_DATA");
  const Atom incr = atom(d, "INCR");
  XConvertSelection(d, atom(d, selection), atom(d, target), prop, w, CurrentTime);
  XFlush(d);
  XEvent ev;
  // Each wait gets a fresh deadline, so timeout bounds every step, not a whole INCR transfer.
  auto step = [&] { return std::chrono::steady_clock::now() + timeout; };
  if (waitFor(d, step(), ev,
              [&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == w; }) &&
      ev.xselection.property != None) {
    Atom type = None;
    PeerBytes bytes;
    // This delete also starts an INCR transfer, because the owner waits for it before writing the
    // first chunk.
    if (takeProperty(d, w, prop, type, bytes)) {
      if (type == incr) {
        result.incr = true;
        PeerBytes all;
        // Each new value is taken (and so deleted) to ask for the next piece. A zero-length piece
        // ends the transfer. A timeout or failed take leaves data absent.
        for (;;) {
          if (!waitFor(d, step(), ev, [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == w && e.xproperty.atom == prop &&
                       e.xproperty.state == PropertyNewValue;
              })) {
            break;
          }
          if (!takeProperty(d, w, prop, type, bytes)) break;
          if (bytes.empty()) {
            result.data = std::move(all);
            // The type comes from the final empty property, which the owner writes with the real
            // type rather than INCR.
            result.type = atomName(d, type);
            break;
          }
          all.insert(all.end(), bytes.begin(), bytes.end());
        }
      } else {
        result.data = std::move(bytes);
        result.type = atomName(d, type);
      }
    }
  }
  XDestroyWindow(d, w);
  // XSync makes sure the window is gone on the server before the method returns.
  XSync(d, False);
  return result;
}

std::optional<std::vector<std::optional<PeerBytes>>> X11Peer::readMultiple(const std::string& selection,
                                                                           const std::vector<std::string>& targets) {
  Display* d = dpy(read_);
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                           CWEventMask, &attrs);
  const Atom pairsProp = atom(d, "PEER_MULTIPLE");
  std::vector<long> pairs;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    pairs.push_back(static_cast<long>(atom(d, targets[i])));
    // Each requested target is paired with its own property PEER_PART_i, where i is its index.
    pairs.push_back(static_cast<long>(atom(d, "PEER_PART_" + std::to_string(i))));
  }
  XChangeProperty(d, w, pairsProp, atom(d, "ATOM_PAIR"), 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
  XConvertSelection(d, atom(d, selection), atom(d, "MULTIPLE"), pairsProp, w, CurrentTime);
  XFlush(d);
  XEvent ev;
  std::optional<std::vector<std::optional<PeerBytes>>> result;
  Atom type = None;
  PeerBytes answered;
  if (waitFor(d, std::chrono::steady_clock::now() + std::chrono::seconds(3), ev,
              [&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == w; }) &&
      ev.xselection.property != None && takeProperty(d, w, pairsProp, type, answered) &&
      answered.size() == pairs.size() * 4) {
    result.emplace();
    for (std::size_t i = 0; i < targets.size(); ++i) {
      std::uint32_t prop;
      // The property atom is the second item of pair i, at byte (2i+1)*4.
      std::memcpy(&prop, answered.data() + (2 * i + 1) * 4, 4);
      PeerBytes bytes;
      if (prop != None && takeProperty(d, w, prop, type, bytes)) {
        result->push_back(std::move(bytes));
      } else {
        result->push_back(std::nullopt);
      }
    }
  }
  XDestroyWindow(d, w);
  XSync(d, False);
  return result;
}

std::optional<std::vector<std::string>> X11Peer::targets(const std::string& selection) {
  Read r = read(selection, "TARGETS");
  // Only an ATOM-typed reply counts; anything else, or no data at all, gives nullopt.
  if (!r.data || r.type != "ATOM") return std::nullopt;
  std::vector<std::string> names;
  // A trailing piece shorter than 4 bytes is ignored.
  for (std::size_t i = 0; i + 4 <= r.data->size(); i += 4) {
    std::uint32_t v;
    std::memcpy(&v, r.data->data() + i, 4);
    names.push_back(atomName(dpy(read_), v));
  }
  return names;
}

bool X11Peer::hasOwner(const std::string& selection) {
  Display* d = dpy(read_);
  return XGetSelectionOwner(d, atom(d, selection)) != None;
}

bool X11Peer::abandonIncrRead(const std::string& selection, const std::string& target) {
  Display* d = dpy(read_);
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                           CWEventMask, &attrs);
  const Atom prop = atom(d, "PEER_DATA");
  XConvertSelection(d, atom(d, selection), atom(d, target), prop, w, CurrentTime);
  XFlush(d);
  XEvent ev;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  bool started = false;
  if (waitFor(d, deadline, ev,
              [&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == w; }) &&
      ev.xselection.property != None) {
    Atom type = None;
    PeerBytes bytes;
    // Deleting the INCR property asks for the first chunk; wait for it, then vanish.
    started = takeProperty(d, w, prop, type, bytes) && type == atom(d, "INCR") &&
              waitFor(d, deadline, ev, [&](const XEvent& e) {
                // Any new value on the window counts here, whatever the property.
                return e.type == PropertyNotify && e.xproperty.window == w && e.xproperty.state == PropertyNewValue;
              });
    if (started) {
      // Ask for the second chunk and vanish before the owner can write it:
      // holding the server makes the owner's write come after the window is gone.
      XGrabServer(d);
      // This take deletes the first chunk, which prompts the owner to write the second.
      takeProperty(d, w, prop, type, bytes);
      XDestroyWindow(d, w);
      XUngrabServer(d);
      XSync(d, False);
      return true;
    }
  }
  XDestroyWindow(d, w);
  XSync(d, False);
  // False here: the reply was refused, timed out, or was not INCR.
  return started;
}

std::vector<std::string> X11Peer::requested() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // A copy is returned under the lock, because the serving thread keeps appending.
  return impl_->requested;
}

// -------------------------------------------------------- child processes

namespace {

pid_t spawn(const std::vector<std::string>& argv, int in, int out) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers stay valid because argv outlives the exec in the child.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The pipes carry O_CLOEXEC, but descriptors made by dup2 do not, so only stdin and stdout
    // survive exec. stderr goes to /dev/null.
    dup2(in, 0);
    int null = open("/dev/null", O_RDWR);
    dup2(out >= 0 ? out : null, 1);
    dup2(null, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

void writeAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    // Stops on an error or a zero-byte write, so input may be cut short.
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& input) {
  int in[2];
  // If pipe2 fails, pid_ stays -1, so running() is false and the destructor does nothing.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  pid_ = spawn(argv, in[0], -1);
  // The parent closes its read end so that, once in[1] closes, the child sees EOF on stdin.
  close(in[0]);
  writeAll(in[1], input);
  close(in[1]);
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // Reaps a finished child and forgets its PID, so the destructor skips it.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

std::optional<std::string> runCapture(const std::vector<std::string>& argv, const std::string& input) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  pid_t pid = spawn(argv, in[0], out[1]);
  close(in[0]);
  // Closing the parent's write end of stdout lets the read loop see EOF when the child exits.
  close(out[1]);
  writeAll(in[1], input);
  close(in[1]);
  std::string output;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  // A failed spawn, a kill by signal or a non-zero exit status all give nullopt, even after output
  // was read.
  if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return output;
}

}  // namespace hb::app::testing
