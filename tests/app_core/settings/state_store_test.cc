#include "app/core/settings/state_store.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/testing/temp_dir.h"

namespace hb::app {
namespace {

using testing::TempDir;

// Two writers of one record (the desktop client and the command line): each
// wrote its whole memory back, so the later one undid the other's keys.
TEST(StateStore, TwoWritersKeepEachOthersKeys) {
  struct Step {
    int writer;  // 0: A, 1: B
    const char* key;
    std::optional<std::string> value;  // absent: remove
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"A then B", {{0, "k1", "a"}, {1, "k2", "b"}}, {{"k1", "a"}, {"k2", "b"}}},
      {"B then A", {{1, "k2", "b"}, {0, "k1", "a"}}, {{"k1", "a"}, {"k2", "b"}}},
      {"interleaved", {{0, "k1", "a"}, {1, "k2", "b"}, {0, "k3", "c"}}, {{"k1", "a"}, {"k2", "b"}, {"k3", "c"}}},
      {"B overwrites A's key", {{0, "k1", "a"}, {1, "k1", "b"}, {0, "k2", "c"}}, {{"k1", "b"}, {"k2", "c"}}},
      {"B removes A's key", {{0, "k1", "a"}, {1, "k1", std::nullopt}, {0, "k2", "c"}}, {{"k2", "c"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("state/state.json");
    StateStore stores[] = {StateStore(path), StateStore(path)};
    for (const Step& s : c.steps) ASSERT_TRUE(stores[s.writer].setText(s.key, s.value).ok());
    StateStore reader(path);
    for (const char* key : {"k1", "k2", "k3"}) {
      const auto it = c.want.find(key);
      EXPECT_EQ(reader.text(key), it == c.want.end() ? std::nullopt : std::optional<std::string>(it->second)) << key;
    }
  }
  // Flags go through the same path.
  TempDir dir;
  const std::string path = dir.file("state.json");
  StateStore a(path), b(path);
  ASSERT_TRUE(a.setFlag(StateStore::kSupervisedKey, true).ok());
  ASSERT_TRUE(b.setText(StateStore::kFingerprintKey, "1.5").ok());
  StateStore reader(path);
  EXPECT_TRUE(reader.flag(StateStore::kSupervisedKey));
  EXPECT_EQ(reader.text(StateStore::kFingerprintKey), "1.5");
}

}  // namespace
}  // namespace hb::app
