/*
 * Tests ShortcutFallback, which serves shortcuts through a first source and, on fallBack, moves
 * its bindings and handler to a second. fallBack unbinds the first source and rebinds the second
 * with the last bindings. From then on, bind and unbind go to the second and describe reports it.
 * A repeated fallBack binds nothing more, and falling back before any bind only records that it
 * fell back.
 */
#include "app/core/hotkeys/shortcut_fallback.h"

#include <gtest/gtest.h>

#include "app/testing/fake_shortcut_source.h"

namespace hb::app {
namespace {

using testing::FakeShortcutSource;

TEST(ShortcutFallback, ServesThroughTheFirstUntilItFailsThenRebindsTheSecondOnce) {
  FakeShortcutSource portal, socket;
  ShortcutFallback hotkeys(portal, socket);
  std::vector<ShortcutEdge> edges;
  const std::vector<ShortcutBinding> bindings{{ShortcutId::hold, "ctrl+alt+space", "Hold to dictate"}};
  hotkeys.bind(bindings, [&](ShortcutId, ShortcutEdge e) { edges.push_back(e); });
  EXPECT_TRUE(portal.bound());
  EXPECT_FALSE(socket.bound());

  hotkeys.fallBack();
  EXPECT_FALSE(portal.bound());
  ASSERT_TRUE(socket.bound());
  EXPECT_EQ(socket.bindings(), bindings);
  EXPECT_EQ(hotkeys.describe(), socket.describe());
  socket.fire(ShortcutId::hold, ShortcutEdge::press);
  portal.fire(ShortcutId::hold, ShortcutEdge::release);  // unbound: nothing
  EXPECT_EQ(edges, (std::vector<ShortcutEdge>{ShortcutEdge::press}));

  hotkeys.fallBack();
  EXPECT_EQ(socket.binds(), 1);
  // Later reloads go to the second.
  hotkeys.bind(bindings, [](ShortcutId, ShortcutEdge) {});
  EXPECT_EQ(socket.binds(), 2);
  EXPECT_EQ(portal.binds(), 1);
  hotkeys.unbind();
  EXPECT_FALSE(socket.bound());
}

TEST(ShortcutFallback, FallingBackWithNothingBoundBindsNothing) {
  FakeShortcutSource portal, socket;
  ShortcutFallback hotkeys(portal, socket);
  hotkeys.fallBack();
  EXPECT_EQ(socket.binds(), 0);
  EXPECT_TRUE(hotkeys.fellBack());
}

}  // namespace
}  // namespace hb::app
