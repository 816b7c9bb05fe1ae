// The selections over ext_data_control_v1, the protocol newer compositors
// offer instead of the wlr one (sway 1.7 has only the latter). A small
// in-process compositor of the test's own, on libwayland-server, offers a
// seat and the ext manager and passes selections between its clients the way
// a compositor does: every device hears of each new selection through a new
// offer, reads go to the owning source as send requests, a replaced source is
// cancelled.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-server.h>

#include <array>
#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/linux/wayland/wayland_connection.h"
#include "app/linux/wayland/wayland_key_injector.h"
#include "app/linux/wayland/wayland_selections.h"
#include "ext-data-control-v1-server.h"

namespace hb::app {
namespace {

class FakeCompositor {
 public:
  explicit FakeCompositor(const std::string& socketName) {
    display_ = wl_display_create();
    ok_ = wl_display_add_socket(display_, socketName.c_str()) == 0;
    wl_global_create(display_, &wl_seat_interface, 1, this, bindSeat);
    wl_global_create(display_, &ext_data_control_manager_v1_interface, 1, this, bindManager);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    wl_event_loop_add_fd(wl_display_get_event_loop(display_), wake_, WL_EVENT_READABLE, onWake, this);
    thread_ = std::thread([this] { wl_display_run(display_); });
  }
  ~FakeCompositor() {
    wl_display_terminate(display_);
    thread_.join();
    wl_display_destroy_clients(display_);
    wl_display_destroy(display_);
    ::close(wake_);
    for (int fd : readers_) ::close(fd);
  }
  bool ok() const { return ok_; }

  // `count` readers ask the owner of the clipboard for `type`, each through a
  // pipe of its own whose read end the test gets and nobody reads. The read
  // ends of an earlier call are closed first.
  std::vector<int> requestAndNeverRead(const std::string& type, int count) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      requestType_ = type;
      requestCount_ = count;
      for (int fd : readers_) ::close(fd);
      readers_.clear();
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (static_cast<int>(readers_.size()) == count) return readers_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
  }

 private:
  struct Source {
    FakeCompositor* self;
    wl_resource* resource;
    std::vector<std::string> types;
  };
  struct Device {
    FakeCompositor* self;
    wl_resource* resource;
  };

  static void bindSeat(wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
    // Our clients never ask the seat for anything.
    wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
  }

  static void bindManager(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
    wl_resource* r = wl_resource_create(client, &ext_data_control_manager_v1_interface, static_cast<int>(version), id);
    wl_resource_set_implementation(r, &kManager, data, nullptr);
  }

  static FakeCompositor* of(wl_resource* r) { return static_cast<FakeCompositor*>(wl_resource_get_user_data(r)); }

  static void createSource(wl_client* client, wl_resource* manager, std::uint32_t id) {
    FakeCompositor* self = of(manager);
    wl_resource* r = wl_resource_create(client, &ext_data_control_source_v1_interface, 1, id);
    Source& s = self->sources_.emplace_back(Source{self, r, {}});
    wl_resource_set_implementation(r, &kSource, &s, [](wl_resource* res) {
      auto* src = static_cast<Source*>(wl_resource_get_user_data(res));
      src->resource = nullptr;
      for (Source*& current : src->self->selection_) {
        if (current == src) current = nullptr;
      }
    });
  }

  static void getDevice(wl_client* client, wl_resource* manager, std::uint32_t id, wl_resource*) {
    FakeCompositor* self = of(manager);
    wl_resource* r = wl_resource_create(client, &ext_data_control_device_v1_interface, 1, id);
    Device& d = self->devices_.emplace_back(Device{self, r});
    wl_resource_set_implementation(r, &kDevice, &d, [](wl_resource* res) {
      static_cast<Device*>(wl_resource_get_user_data(res))->resource = nullptr;
    });
    for (int sel = 0; sel < 2; ++sel) self->announce(d, sel);
  }

  // Tells `d` of selection `sel` through a fresh offer, as compositors do.
  void announce(Device& d, int sel) {
    if (!d.resource) return;
    Source* s = selection_[sel];
    wl_resource* offer = nullptr;
    if (s) {
      offer = wl_resource_create(wl_resource_get_client(d.resource), &ext_data_control_offer_v1_interface, 1, 0);
      wl_resource_set_implementation(offer, &kOffer, s, nullptr);
      ext_data_control_device_v1_send_data_offer(d.resource, offer);
      for (const auto& t : s->types) ext_data_control_offer_v1_send_offer(offer, t.c_str());
    }
    if (sel == 0) {
      ext_data_control_device_v1_send_selection(d.resource, offer);
    } else {
      ext_data_control_device_v1_send_primary_selection(d.resource, offer);
    }
  }

  void setSelection(int sel, wl_resource* sourceResource) {
    Source* s = sourceResource ? static_cast<Source*>(wl_resource_get_user_data(sourceResource)) : nullptr;
    Source* old = selection_[sel];
    selection_[sel] = s;
    if (old && old != s && old->resource) ext_data_control_source_v1_send_cancelled(old->resource);
    for (Device& d : devices_) announce(d, sel);
  }

  static void destroy(wl_client*, wl_resource* r) { wl_resource_destroy(r); }

  static int onWake(int fd, std::uint32_t, void* data) {
    auto* self = static_cast<FakeCompositor*>(data);
    std::uint64_t value = 0;
    [[maybe_unused]] ssize_t n = ::read(fd, &value, sizeof value);
    std::lock_guard<std::mutex> lock(self->mu_);
    Source* s = self->selection_[0];
    for (int i = 0; i < self->requestCount_ && s && s->resource; ++i) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) break;
      ext_data_control_source_v1_send_send(s->resource, self->requestType_.c_str(), p[1]);
      ::close(p[1]);
      self->readers_.push_back(p[0]);
    }
    return 0;
  }

  // The request tables, defined below the class: their handlers reach into
  // it, which needs the class complete.
  static const struct ext_data_control_manager_v1_interface kManager;
  static const struct ext_data_control_device_v1_interface kDevice;
  static const struct ext_data_control_source_v1_interface kSource;
  static const struct ext_data_control_offer_v1_interface kOffer;

  wl_display* display_ = nullptr;
  bool ok_ = false;
  std::thread thread_;
  std::list<Source> sources_;  // kept until the end: offers may outlive their source's resource
  std::list<Device> devices_;
  std::array<Source*, 2> selection_{};
  int wake_ = -1;
  std::mutex mu_;
  std::string requestType_;
  int requestCount_ = 0;
  std::vector<int> readers_;  // read ends handed to the test, closed at the end
};

const struct ext_data_control_manager_v1_interface FakeCompositor::kManager { createSource, getDevice, destroy };
const struct ext_data_control_device_v1_interface FakeCompositor::kDevice {
  [](wl_client*, wl_resource* d, wl_resource* s) {
    static_cast<Device*>(wl_resource_get_user_data(d))->self->setSelection(0, s);
  },
      destroy, [](wl_client*, wl_resource* d, wl_resource* s) {
        static_cast<Device*>(wl_resource_get_user_data(d))->self->setSelection(1, s);
      }
};
const struct ext_data_control_source_v1_interface FakeCompositor::kSource {
  [](wl_client*, wl_resource* r, const char* type) {
    static_cast<Source*>(wl_resource_get_user_data(r))->types.emplace_back(type);
  },
      destroy
};
const struct ext_data_control_offer_v1_interface FakeCompositor::kOffer {
  [](wl_client*, wl_resource* r, const char* type, std::int32_t fd) {
    auto* s = static_cast<Source*>(wl_resource_get_user_data(r));
    if (s->resource) ext_data_control_source_v1_send_send(s->resource, type, fd);
    ::close(fd);
  },
      destroy
};

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

TEST(WaylandExtDataControl, TwoClientsPassBothSelectionsThroughTheExtProtocol) {
  char tmpl[] = "/tmp/hb-wlwlr-ext.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string runtime = tmpl;
  const std::string socket = runtime + "/wayland-ext-test";
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  {
    FakeCompositor compositor("wayland-ext-test");
    ASSERT_TRUE(compositor.ok());

    auto globals = WaylandConnection::probe(socket);
    ASSERT_TRUE(globals.ok()) << globals.error().message();
    EXPECT_EQ(globals->extDataControlVersion, 1u);
    EXPECT_EQ(globals->wlrDataControlVersion, 0u);
    EXPECT_FALSE(WaylandKeyInjector::available(*globals));

    auto a = WaylandConnection::open(socket);
    auto b = WaylandConnection::open(socket);
    ASSERT_TRUE(a.ok() && b.ok());
    WaylandKeyInjector keys(**a);
    EXPECT_FALSE(keys.connected());
    keys.post({{Key::kV, true, 0}, {Key::kV, false, 0}});  // dropped without harm

    auto selA = WaylandSelections::open(**a);
    auto selB = WaylandSelections::open(**b);
    ASSERT_TRUE(selA.ok() && selB.ok());
    EXPECT_STREQ((*selA)->protocolName(), "ext-data-control-v1");
    EXPECT_TRUE((*selA)->hasPrimary());
    EXPECT_EQ((*selB)->clipboard().itemTypes(), (std::vector<std::vector<PasteboardType>>{}));

    Pasteboard& clipA = (*selA)->clipboard();
    Pasteboard& primaryA = (*selA)->primary();
    clipA.setString("dictated");
    primaryA.setString("dictated");
    ASSERT_TRUE(eventually([&] {
      auto t = (*selB)->clipboard().itemTypes();
      return t && t->size() == 1 && !(*t)[0].empty();
    }));
    EXPECT_EQ((*selB)->clipboard().data(0, Pasteboard::kPlainText), bytesOf("dictated"));
    EXPECT_TRUE(eventually([&] { return clipA.contentFetched(); }));
    EXPECT_FALSE(primaryA.contentFetched());
    EXPECT_EQ((*selB)->primary().data(0, "UTF8_STRING"), bytesOf("dictated"));
    EXPECT_TRUE(eventually([&] { return primaryA.contentFetched(); }));

    const Bytes image{0x89, 'P', 'N', 'G', 0, 1, 2, 3};
    (*selB)->clipboard().write({{{"image/png", image}}});
    EXPECT_TRUE(eventually([&] { return clipA.contentReplaced(); }));
    EXPECT_FALSE(primaryA.contentReplaced());
    EXPECT_EQ(clipA.itemTypes(), (std::vector<std::vector<PasteboardType>>{{"image/png"}}));
    EXPECT_EQ(clipA.data(0, "image/png"), image);
  }
  ::rmdir(runtime.c_str());
}

// Every served paste request held its descriptor for up to the stall
// time-out, with no limit on their number: a client asking again and again
// without reading used up the descriptors of ours.
TEST(WaylandExtDataControl, ServedWritesAreCappedAndTheNewestReaderGetsEverything) {
  char tmpl[] = "/tmp/hb-wlext-cap.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string runtime = tmpl;
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  {
    FakeCompositor compositor("wayland-cap-test");
    ASSERT_TRUE(compositor.ok());
    WaylandConnection::Options options;
    auto conn = WaylandConnection::open(runtime + "/wayland-cap-test", options);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    auto sel = WaylandSelections::open(**conn);
    ASSERT_TRUE(sel.ok());
    // More than a pipe holds, so every write waits for its reader.
    Bytes image(1 << 20);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
    (*sel)->clipboard().write({{{"image/png", image}}});
    ASSERT_TRUE((*conn)->sync().ok());

    for (const int count : {10, 100}) {
      SCOPED_TRACE(count);
      const std::vector<int> readers = compositor.requestAndNeverRead("image/png", count);
      ASSERT_EQ(readers.size(), static_cast<std::size_t>(count));
      const std::size_t cap = options.maxPendingWrites;
      const std::size_t dropped = readers.size() > cap ? readers.size() - cap : 0;
      // Our side closing its end shows as a hang-up on the reader's.
      const auto hungUp = [&](int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0;
      };
      ASSERT_TRUE(eventually([&] {
        std::size_t n = 0;
        for (int fd : readers) n += hungUp(fd) ? 1 : 0;
        return n >= dropped;
      }));
      for (std::size_t i = 0; i < readers.size(); ++i) {
        EXPECT_EQ(hungUp(readers[i]), i < dropped) << "reader " << i << ": the oldest go first";
      }
      // The newest reader, reading at last, gets every byte.
      Bytes got;
      std::uint8_t buf[65536];
      for (;;) {
        pollfd p{readers.back(), POLLIN, 0};
        if (::poll(&p, 1, 3000) <= 0) break;
        const ssize_t n = ::read(readers.back(), buf, sizeof buf);
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
      }
      EXPECT_TRUE(got == image) << got.size() << " bytes";
    }
  }
  ::rmdir(runtime.c_str());
}

}  // namespace
}  // namespace hb::app
