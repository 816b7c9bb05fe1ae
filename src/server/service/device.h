// Which device runs the model: the `--device` choice of a serve run, and
// what whisper-server's own start-up log says about the device it took.
//
// whisper-server (ggml) runs the model on a graphics processor when its
// build has a GPU backend that finds a usable device, and on the processor
// otherwise. It says which while it loads the model, before it listens:
//
//   ggml_vulkan: 0 = NVIDIA GeForce RTX 3060 (NVIDIA) | uma: 0 | fp16: 1 | ...
//   whisper_backend_init_gpu: using Vulkan0 backend
//   whisper_backend_init_gpu: no GPU found
//   whisper_backend_init_gpu: failed to initialize Vulkan0 backend
//
// The first kind of line names each Vulkan device ggml may use (device name,
// then the driver's name in parentheses); the others say what the model got.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "service/config.h"

namespace hb::service {

// "auto", "cpu" or "gpu"; anything else fails with "want auto, cpu or gpu".
Result<DeviceChoice> parseDeviceChoice(std::string_view text);

// The whisper-server arguments that carry the choice: "--no-gpu" for kCpu,
// none otherwise.
std::vector<std::string> deviceArgs(DeviceChoice choice);

// The device that runs the model, as far as whisper-server told.
struct ServingDevice {
  std::string gpu;  // the GPU's name; empty: the processor
  bool operator==(const ServingDevice&) const = default;
};

// Watches whisper-server's standard error, fed in pieces of any size as it
// arrives, for the lines above. Thread-safe: one thread feeds while another
// asks. A line longer than kMaxLine is skipped whole.
class DeviceLog {
 public:
  static constexpr std::size_t kMaxLine = 4096;

  void feed(std::string_view piece);
  // What the log said last about the device of the model; nothing until it
  // said anything.
  std::optional<ServingDevice> serving() const;

 private:
  void line(std::string_view text);

  mutable std::mutex mu_;
  std::string partial_;
  bool overlong_ = false;                           // the line being gathered is skipped
  std::map<std::size_t, std::string> vulkanNames_;  // ggml's Vulkan index -> device name
  std::optional<ServingDevice> serving_;
};

}  // namespace hb::service
