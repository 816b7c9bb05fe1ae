// Pastes a text into the focused window of a wlroots compositor the way the
// client does: the real Paster over the Wayland adapters (virtual keyboard,
// data-control CLIPBOARD and PRIMARY). For the Wayland system test and the
// paste benchmark.
//
//   hb_wayland_paste [--chord shift+insert|ctrl+v|ctrl+shift+v] [--return]
//                    [--hold-ms N] [--measure-snapshot | --serve] TEXT
//
// Prints "backend <injector> <selections>", then "paste_call <ns>" and
// "keys_posted <ns>" (CLOCK_REALTIME nanoseconds, comparable with the target
// window's lines), runs the main loop until the selections are restored and,
// with --return, presses Return afterwards. Then prints "restored" and keeps
// serving the restored selections for N ms (a Wayland selection lives only as
// long as the client that offers it), 0 by default. Exits 2 when the
// compositor lacks a protocol. --measure-snapshot instead only times the
// reading of both selections the way the paster saves them ("snapshot_us <n>").
// --serve only puts TEXT on both selections and serves it for --hold-ms (a
// clipboard owner that answers at once, for comparison with wl-copy, which
// took tens of milliseconds per read here).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/core/dictation/paster.h"
#include "app/linux/blocking_main_loop.h"
#include "app/linux/wayland/wayland_connection.h"
#include "app/linux/wayland/wayland_key_injector.h"
#include "app/linux/wayland/wayland_selections.h"
#include "base/clock.h"

namespace {

long long realtimeNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace hb::app;
  Paster::Chord chord = Paster::kShiftInsert;
  bool pressReturn = false;
  std::chrono::milliseconds hold{0};
  bool measureSnapshot = false;
  bool serve = false;
  std::string text;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--chord" && i + 1 < argc) {
      auto parsed = Paster::parseChord(argv[++i]);
      if (!parsed) {
        std::fprintf(stderr, "unknown chord %s\n", argv[i]);
        return 64;
      }
      chord = *parsed;
    } else if (arg == "--hold-ms" && i + 1 < argc) {
      hold = std::chrono::milliseconds(std::atoi(argv[++i]));
    } else if (arg == "--serve") {
      serve = true;
    } else if (arg == "--measure-snapshot") {
      measureSnapshot = true;
    } else if (arg == "--return") {
      pressReturn = true;
    } else {
      text = arg;
    }
  }
  if (text.empty()) {
    std::fprintf(stderr, "usage: %s [--chord KEYS] [--return] TEXT\n", argv[0]);
    return 64;
  }

  auto connection = WaylandConnection::open();
  if (!connection.ok()) {
    std::fprintf(stderr, "%s\n", connection.error().message().c_str());
    return 2;
  }
  auto selections = WaylandSelections::open(**connection);
  if (!selections.ok()) {
    std::fprintf(stderr, "%s\n", selections.error().message().c_str());
    return 2;
  }
  WaylandKeyInjector keys(**connection);
  if (!keys.connected()) {
    std::fprintf(stderr, "wayland: no virtual keyboard\n");
    return 2;
  }
  std::printf("backend virtual-keyboard %s%s\n", (*selections)->protocolName(),
              (*selections)->hasPrimary() ? " +primary" : "");

  // A running client's connection has made its first round trips long ago;
  // the compositor's work for a new client stays out of the figures. (Types
  // only: the selections' data is not read ahead of the paste.)
  (void)(*selections)->clipboard().itemTypes();

  if (serve) {
    (*selections)->clipboard().setString(text);
    (*selections)->primary().setString(text);
    std::printf("serving\n");
    std::fflush(stdout);
    BlockingMainLoop idle;
    idle.runFor(hold);
    return 0;
  }

  if (measureSnapshot) {
    // Apart from a paste, which would otherwise find the selections read already.
    auto since = [](std::chrono::steady_clock::time_point t) {
      return static_cast<long long>(
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t).count());
    };
    const auto start = std::chrono::steady_clock::now();
    (void)(*selections)->clipboard().itemTypes();
    std::printf("types_us %lld\n", since(start));
    (void)Paster::snapshotPasteboard((*selections)->clipboard());
    std::printf("clipboard_us %lld\n", since(start));
    (void)Paster::snapshotPasteboard((*selections)->primary());
    std::printf("snapshot_us %lld\n", since(start));
    return 0;
  }

  BlockingMainLoop loop;
  hb::SystemClock clock;
  {
    Paster paster({(*selections)->clipboard(), (*selections)->primary()}, keys, loop, clock, chord);
    loop.post([&] {
      std::printf("paste_call %lld\n", realtimeNs());
      paster.paste(text);
      std::printf("keys_posted %lld\n", realtimeNs());
      std::fflush(stdout);
    });
    // The restore comes at the latest one second after the keystroke.
    loop.runFor(Paster::kRestoreDeadline + std::chrono::milliseconds(400));
  }
  if (pressReturn) {
    keys.post({{Key::kReturn, true, 0}, {Key::kReturn, false, 0}});
    std::printf("return_posted %lld\n", realtimeNs());
  }
  (void)(*connection)->sync();
  std::printf("restored\n");
  std::fflush(stdout);
  loop.runFor(hold);
  return 0;
}
