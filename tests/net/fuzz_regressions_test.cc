// Replays every input in fuzz/regressions/ (seeds and every crash the fuzzer
// ever found) through the fuzz target's body, which aborts on any fault.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "net/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(FuzzRegressions, ReplayEveryCase) {
  const std::filesystem::path dir = HB_FUZZ_REGRESSIONS_DIR;
  int replayed = 0, parsed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    if (hb::net::parseDnsMessage(bytes).ok()) ++parsed;
    // Seeds are valid packets; every other case is one the parser must drop.
    EXPECT_EQ(hb::net::parseDnsMessage(bytes).ok(), entry.path().filename().string().rfind("seed-", 0) == 0);
    ++replayed;
  }
  EXPECT_GE(replayed, 8);
  EXPECT_GE(parsed, 3);
}

}  // namespace
