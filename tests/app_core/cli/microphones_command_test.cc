/*
 * Runs the command-line `microphones` subcommand over a fake microphone list and checks the text
 * listing, the JSON output and the exit codes. `run` builds a CommandLineEnv over fakes with no
 * configuration path and plugs in the microphones port only when asked, so a test can also run
 * without it. The source table holds one monitor, one default input and one other input; monitors
 * are left out of the list and reported apart.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "app/core/cli/command_line.h"
#include "app/testing/fake_http_client.h"
#include "app/testing/fake_microphones.h"
#include "app/testing/recording_system_log.h"
#include "testing/fake_clock.h"

namespace hb::app {
namespace {

using ::testing::HasSubstr;

class MicrophonesCommandTest : public ::testing::Test {
 protected:
  int run(const std::vector<std::string>& args, bool withPort = true) {
    out_.str("");
    err_.str("");
    CommandLineEnv env{http_, log_, clock_, "", EndpointFile::kDefaultPath, out_, err_};
    // Without the port the command has nothing to ask and exits with 1.
    if (withPort) env.microphones = &mics_;
    return runCommandLine(args, env);
  }

  testing::FakeHttpClient http_;
  testing::RecordingSystemLog log_;
  hb::testing::FakeClock clock_;
  testing::FakeMicrophones mics_;
  std::ostringstream out_, err_;
};

// As the expected output shows, the third field marks the default input and the fourth a monitor.
const std::vector<Microphone> kSources{
    {"alsa_output.pci.analog-stereo.monitor", "Monitor of Built-in Audio", false, true},
    {"alsa_input.pci.analog-stereo", "Built-in Audio Analog Stereo", true, false},
    {"bluez_input.headset", "Headset \"Pro\"", false, false},
};

TEST_F(MicrophonesCommandTest, TextListsMicrophonesDefaultFirstMarkedAndMonitorsLeftOut) {
  mics_.set(kSources);
  ASSERT_EQ(run({"microphones"}), 0) << err_.str();
  EXPECT_EQ(out_.str(),
            "* alsa_input.pci.analog-stereo  Built-in Audio Analog Stereo (default)\n"
            "  bluez_input.headset           Headset \"Pro\"\n"
            "Left out 1 monitor (what an output plays, not a microphone):\n"
            "  alsa_output.pci.analog-stereo.monitor\n");
}

TEST_F(MicrophonesCommandTest, JsonCarriesEveryFieldAndSurvivesOddBytes) {
  auto sources = kSources;
  // 0xff is not valid UTF-8; the JSON output must still parse, with that byte replaced by U+FFFD.
  sources[2].description = "Bad \xff byte";
  mics_.set(sources);
  ASSERT_EQ(run({"microphones", "--json"}), 0) << err_.str();
  const auto j = nlohmann::json::parse(out_.str());
  ASSERT_EQ(j["microphones"].size(), 2u);
  EXPECT_EQ(j["microphones"][0]["name"], "alsa_input.pci.analog-stereo");
  EXPECT_EQ(j["microphones"][0]["description"], "Built-in Audio Analog Stereo");
  EXPECT_EQ(j["microphones"][0]["default"], true);
  // Index 1 is the headset, since the monitor is moved out to `monitorsLeftOut`.
  EXPECT_EQ(j["microphones"][1]["default"], false);
  EXPECT_EQ(j["microphones"][1]["description"], "Bad \xef\xbf\xbd byte");
  ASSERT_EQ(j["monitorsLeftOut"].size(), 1u);
  EXPECT_EQ(j["monitorsLeftOut"][0]["name"], "alsa_output.pci.analog-stereo.monitor");
}

TEST_F(MicrophonesCommandTest, FailuresAndUsage) {
  // An empty list is not an error: exit 0 with a message.
  mics_.set({});
  EXPECT_EQ(run({"microphones"}), 0);
  EXPECT_EQ(out_.str(), "No microphones found.\n");
  mics_.fail(Error("pulse: connect: Connection refused"));
  // A failing source gives exit 1 and its message behind the "error: microphones: " prefix.
  EXPECT_EQ(run({"microphones"}), 1);
  EXPECT_EQ(err_.str(), "error: microphones: pulse: connect: Connection refused\n");
  EXPECT_EQ(run({"microphones", "--yaml"}), 2);
  EXPECT_THAT(err_.str(), HasSubstr("unknown argument \"--yaml\""));
  EXPECT_EQ(run({"microphones"}, false), 1);
  EXPECT_EQ(run({"help"}), 0);
  EXPECT_THAT(out_.str(), HasSubstr("HushBeacon microphones [--json]"));
}

}  // namespace
}  // namespace hb::app
