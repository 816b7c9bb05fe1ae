/*
 * Checks how a host name is picked from a tool's output and the system's name, and how a CPU brand
 * is read from cpuinfo text.
 */
#include "app/linux/system_host_facts.h"

#include <gtest/gtest.h>

namespace hb::app {
namespace {

TEST(SystemHostFacts, HostNameRules) {
  using O = std::optional<std::string>;
  struct Case {
    O tool, system, want;
  } cases[] = {
      {" Studio-Mac\n", "box.example.org", "Studio-Mac"},
      {"", "box.example.org", "box"},  // the tool said nothing
      {std::nullopt, "box.example.org", "box"},
      {std::nullopt, ".hidden", ".hidden"},
      {std::nullopt, "box", "box"},
      {std::nullopt, "", std::nullopt},
      {" \n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Nonblank tool output wins, trimmed; otherwise the system name is cut at its first dot unless
    // that dot leads, and an empty or missing name gives none.
    EXPECT_EQ(SystemHostFacts::hostNameFrom(c.tool, c.system), c.want) << c.tool.value_or("(none)");
  }
}

TEST(SystemHostFacts, BrandFromCpuinfo) {
  EXPECT_EQ(SystemHostFacts::brandFromCpuinfo("processor\t: 0\nmodel name\t: Intel(R) Xeon(R) CPU  \n"
                                              "model name\t: second\n"),
            "Intel(R) Xeon(R) CPU");
  // Text with no "model name" line yields an empty brand.
  EXPECT_EQ(SystemHostFacts::brandFromCpuinfo("processor : 0\nBogoMIPS : 50\n"), "");
}

TEST(SystemHostFacts, ThisMachine) {
  SystemHostFacts facts;
  // Without the Apple tool the system host name answers, without its domain.
  auto name = facts.localHostName();
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->find('.'), std::string::npos) << *name;
}

}  // namespace
}  // namespace hb::app
