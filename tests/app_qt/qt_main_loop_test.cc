// QtMainLoop against Qt's real event loop (label integration: real time, in
// milliseconds).
#include "app/qt/qt_main_loop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <thread>
#include <vector>

namespace hb::app::qt {
namespace {

using std::chrono::milliseconds;

class QtMainLoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "qt_main_loop_test";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) app_ = new QCoreApplication(argc, argv);
  }
  // Runs Qt's loop until `done` or the limit passes.
  static bool spin(const std::function<bool()>& done, milliseconds limit = milliseconds(3000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return done();
  }
  static QCoreApplication* app_;
};
QCoreApplication* QtMainLoopTest::app_ = nullptr;

TEST_F(QtMainLoopTest, PostsFromAnyThreadRunOnTheLoopThreadInOrder) {
  QtMainLoop loop;
  const auto loopThread = std::this_thread::get_id();
  std::vector<int> order;
  bool allOnLoop = true;
  std::thread other([&] {
    for (int i = 0; i < 100; ++i) {
      loop.post([&, i] {
        allOnLoop = allOnLoop && std::this_thread::get_id() == loopThread;
        order.push_back(i);
      });
    }
  });
  other.join();
  ASSERT_TRUE(spin([&] { return order.size() == 100; }));
  EXPECT_TRUE(allOnLoop);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST_F(QtMainLoopTest, TimersFireInDueOrderAndCancelWorksFromEitherThread) {
  QtMainLoop loop;
  std::vector<std::string> fired;
  loop.postAfter(milliseconds(40), [&] { fired.push_back("late"); });
  loop.postAfter(milliseconds(5), [&] { fired.push_back("early"); });
  const TimerId cancelled = loop.postAfter(milliseconds(10), [&] { fired.push_back("cancelled"); });
  loop.cancel(cancelled);
  // Scheduled and cancelled from another thread before its timer exists.
  std::thread([&] {
    const TimerId id = loop.postAfter(milliseconds(10), [&] { fired.push_back("cancelled too"); });
    loop.cancel(id);
  }).join();
  ASSERT_TRUE(spin([&] { return fired.size() >= 2; }));
  spin([] { return false; }, milliseconds(60));  // anything cancelled would have fired by now
  EXPECT_EQ(fired, (std::vector<std::string>{"early", "late"}));
}

TEST_F(QtMainLoopTest, RepeatingTimerMayCancelItselfAndCancellingAFiredTimerIsHarmless) {
  QtMainLoop loop;
  int ticks = 0;
  TimerId id = 0;
  id = loop.every(milliseconds(5), [&] {
    if (++ticks == 3) loop.cancel(id);
  });
  bool once = false;
  const TimerId oneShot = loop.postAfter(milliseconds(1), [&] { once = true; });
  ASSERT_TRUE(spin([&] { return ticks == 3 && once; }));
  loop.cancel(oneShot);  // already ran: nothing happens
  spin([] { return false; }, milliseconds(40));
  EXPECT_EQ(ticks, 3);
}

}  // namespace
}  // namespace hb::app::qt
