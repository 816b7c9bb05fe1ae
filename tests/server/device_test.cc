// The device whisper-server runs the model on, read from its start-up log.
#include "service/device.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace hb::service {
namespace {

// Start-up lines as ggml's Vulkan backend and whisper.cpp write them.
const std::string kLavapipe =
    "ggml_vulkan: Found 1 Vulkan devices:\n"
    "ggml_vulkan: 0 = llvmpipe (LLVM 15.0.6, 256 bits) (llvmpipe) | uma: 0 | fp16: 1 | bf16: 0 | warp size: 8 | "
    "shared memory: 32768 | int dot: 0 | matrix cores: none\n"
    "load_backend: loaded Vulkan backend from /opt/hushbeacon/bin/libggml-vulkan.so\n"
    "load_backend: loaded CPU backend from /opt/hushbeacon/bin/libggml-cpu-haswell.so\n"
    "whisper_init_with_params_no_state: use gpu    = 1\n"
    "whisper_backend_init_gpu: device 0: Vulkan0 (type: 1)\n"
    "whisper_backend_init_gpu: found GPU device 0: Vulkan0 (type: 1, cnt: 0)\n"
    "whisper_backend_init_gpu: using Vulkan0 backend\n"
    "whisper_model_load:      Vulkan0 total size =    77.11 MB\n";

// The using line picks ggml index 1, so the answer is the second card listed, not the first.
const std::string kTwoCards =
    "ggml_vulkan: Found 2 Vulkan devices:\n"
    "ggml_vulkan: 0 = AMD Radeon RX 6600 (RADV NAVI23) (radv) | uma: 0 | fp16: 1\n"
    "ggml_vulkan: 1 = NVIDIA GeForce RTX 3060 (NVIDIA) | uma: 0 | fp16: 1\n"
    "whisper_backend_init_gpu: using Vulkan1 backend\n";

// serving is std::nullopt while the log has not yet said which device is used, and an empty
// ServingDevice once it says no GPU serves.
TEST(DeviceLog, WhatTheStartUpLogSays) {
  struct Row {
    const char* what;
    std::string log;
    std::optional<ServingDevice> serving;
  };
  // Names drop the last parenthesized group before the bar, so (llvmpipe), (NVIDIA) and (Intel
  // open-source Mesa driver) go while (LLVM 15.0.6, 256 bits) and (DG2) stay; a using line for
  // another backend or for a Vulkan index no line listed falls back to ggml's own name.
  const Row rows[] = {
      {"lavapipe: the device's own name, without the driver's", kLavapipe,
       ServingDevice{"llvmpipe (LLVM 15.0.6, 256 bits)"}},
      {"the device ggml took, by its index", kTwoCards, ServingDevice{"NVIDIA GeForce RTX 3060"}},
      {"a build without a GPU backend", "whisper_backend_init_gpu: no GPU found\n", ServingDevice{}},
      {"--no-gpu with a Vulkan device present",
       "ggml_vulkan: 0 = NVIDIA GeForce RTX 3060 (NVIDIA) | uma: 0\nwhisper_backend_init_gpu: no GPU found\n",
       ServingDevice{}},
      {"the GPU backend failed to start: the processor runs it",
       kTwoCards + "whisper_backend_init_gpu: failed to initialize Vulkan1 backend\n", ServingDevice{}},
      {"another backend's device, named by ggml", "whisper_backend_init_gpu: using CUDA0 backend\n",
       ServingDevice{"CUDA0"}},
      {"a Vulkan index no line named", "whisper_backend_init_gpu: using Vulkan3 backend\n", ServingDevice{"Vulkan3"}},
      {"a name without a driver group",
       "ggml_vulkan: 0 = Mystery GPU | uma: 0\n"
       "whisper_backend_init_gpu: using Vulkan0 backend\n",
       ServingDevice{"Mystery GPU"}},
      {"line ends of a terminal",
       "ggml_vulkan: 0 = Intel(R) Arc(tm) A770 Graphics (DG2) (Intel open-source Mesa "
       "driver) | uma: 0\r\nwhisper_backend_init_gpu: using Vulkan0 backend\r\n",
       ServingDevice{"Intel(R) Arc(tm) A770 Graphics (DG2)"}},
      {"devices listed but the choice not made yet", "ggml_vulkan: 0 = NVIDIA GeForce RTX 3060 (NVIDIA) | uma: 0\n",
       std::nullopt},
      {"a line still unfinished counts for nothing", "whisper_backend_init_gpu: no GPU found", std::nullopt},
      {"look-alikes",
       "whisper_backend_init: using BLAS backend\nggml_vulkan: x = Fake (y) | uma: 0\n"
       "whisper_backend_init_gpu: using  backend\nwhisper_backend_init_gpu: using Vulkan0 backends\n",
       std::nullopt},
      {"nothing", "", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DeviceLog whole;
    // Whole and byte-at-a-time feeding must agree, so a partial line is held across calls and
    // counts only once its newline arrives.
    whole.feed(row.log);
    EXPECT_EQ(whole.serving(), row.serving);
    // A pipe hands the log over in pieces of any size.
    DeviceLog bytes;
    for (char c : row.log) bytes.feed(std::string_view(&c, 1));
    EXPECT_EQ(bytes.serving(), row.serving);
  }
}

TEST(DeviceLog, OverlongLineIsSkippedAndTheNextOneStillCounts) {
  DeviceLog log;
  // This line exceeds kMaxLine, so it is dropped even though its newline comes in the next call,
  // while the line after it is still read.
  log.feed("whisper_backend_init_gpu: using " + std::string(DeviceLog::kMaxLine, 'V'));
  log.feed(" backend\n");
  EXPECT_EQ(log.serving(), std::nullopt);
  log.feed("whisper_backend_init_gpu: no GPU found\n");
  EXPECT_EQ(log.serving(), ServingDevice{});
  // The name of an overlong device line is not kept either.
  DeviceLog names;
  names.feed("ggml_vulkan: 0 = " + std::string(DeviceLog::kMaxLine, 'x') + " (drv) | uma: 0\n");
  names.feed("whisper_backend_init_gpu: using Vulkan0 backend\n");
  // The overlong device line leaves index 0 unnamed, so the name falls back to ggml's Vulkan0.
  EXPECT_EQ(names.serving(), ServingDevice{"Vulkan0"});
}

TEST(DeviceChoice, ParsedAndPassedOn) {
  EXPECT_EQ(*parseDeviceChoice("auto"), DeviceChoice::kAuto);
  EXPECT_EQ(*parseDeviceChoice("cpu"), DeviceChoice::kCpu);
  EXPECT_EQ(*parseDeviceChoice("gpu"), DeviceChoice::kGpu);
  // Parsing is exact: no case folding, no trimming and no backend names.
  for (const char* bad : {"", "CPU", "vulkan", "gpu "}) {
    Result<DeviceChoice> choice = parseDeviceChoice(bad);
    ASSERT_FALSE(choice.ok()) << bad;
    EXPECT_EQ(choice.error().message(), "want auto, cpu or gpu");
  }
  // Only cpu adds an argument, --no-gpu; auto and gpu add none.
  EXPECT_EQ(deviceArgs(DeviceChoice::kCpu), std::vector<std::string>{"--no-gpu"});
  EXPECT_TRUE(deviceArgs(DeviceChoice::kAuto).empty());
  EXPECT_TRUE(deviceArgs(DeviceChoice::kGpu).empty());
}

}  // namespace
}  // namespace hb::service
