#include "service/device.h"

#include <charconv>

#include "base/strings.h"

namespace hb::service {
namespace {

constexpr std::string_view kVulkanPrefix = "ggml_vulkan: ";
constexpr std::string_view kChoicePrefix = "whisper_backend_init_gpu: ";

// The device index at the start of `text`, with `text` advanced past it.
std::optional<std::size_t> leadingIndex(std::string_view& text) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

// "<name> (<driver>) | uma: ..." -> "<name>": the text before the first
// " | ", without its last parenthesised group (the driver's name). The
// device name itself may hold parentheses ("llvmpipe (LLVM 15.0.6, 256
// bits)"), so only the last group goes.
std::string deviceName(std::string_view rest) {
  if (const std::size_t bar = rest.find(" | "); bar != std::string_view::npos) rest = rest.substr(0, bar);
  rest = trimSpace(rest);
  if (!rest.empty() && rest.back() == ')') {
    if (const std::size_t open = rest.rfind(" ("); open != std::string_view::npos && open > 0) {
      rest = rest.substr(0, open);
    }
  }
  return std::string(trimSpace(rest));
}

}  // namespace

Result<DeviceChoice> parseDeviceChoice(std::string_view text) {
  if (text == "auto") return DeviceChoice::kAuto;
  if (text == "cpu") return DeviceChoice::kCpu;
  if (text == "gpu") return DeviceChoice::kGpu;
  return Error("want auto, cpu or gpu");
}

std::vector<std::string> deviceArgs(DeviceChoice choice) {
  if (choice == DeviceChoice::kCpu) return {"--no-gpu"};
  return {};
}

void DeviceLog::feed(std::string_view piece) {
  std::lock_guard lock(mu_);
  while (!piece.empty()) {
    const std::size_t newline = piece.find('\n');
    const std::string_view chunk = piece.substr(0, newline);
    if (!overlong_) {
      if (partial_.size() + chunk.size() > kMaxLine) {
        overlong_ = true;
        partial_.clear();
      } else {
        partial_ += chunk;
      }
    }
    if (newline == std::string_view::npos) return;
    if (!overlong_) line(partial_);
    partial_.clear();
    overlong_ = false;
    piece.remove_prefix(newline + 1);
  }
}

std::optional<ServingDevice> DeviceLog::serving() const {
  std::lock_guard lock(mu_);
  return serving_;
}

void DeviceLog::line(std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (startsWith(text, kVulkanPrefix)) {
    text.remove_prefix(kVulkanPrefix.size());
    const std::optional<std::size_t> index = leadingIndex(text);
    if (!index || !startsWith(text, " = ")) return;
    std::string name = deviceName(text.substr(3));
    if (!name.empty()) vulkanNames_[*index] = std::move(name);
    return;
  }
  if (!startsWith(text, kChoicePrefix)) return;
  text.remove_prefix(kChoicePrefix.size());
  if (startsWith(text, "no GPU found") || startsWith(text, "failed to initialize ")) {
    serving_ = ServingDevice{};
    return;
  }
  constexpr std::string_view kUsing = "using ";
  constexpr std::string_view kBackend = " backend";
  if (!startsWith(text, kUsing) || text.size() < kUsing.size() + kBackend.size() ||
      text.substr(text.size() - kBackend.size()) != kBackend) {
    return;
  }
  const std::string_view device = text.substr(kUsing.size(), text.size() - kUsing.size() - kBackend.size());
  if (device.empty()) return;
  // ggml names a Vulkan device "Vulkan<index>"; the index leads to the name
  // the device itself gave. Another backend's device is known by its own name.
  std::string name(device);
  if (std::string_view rest = device; startsWith(rest, "Vulkan")) {
    rest.remove_prefix(6);
    const std::optional<std::size_t> index = leadingIndex(rest);
    if (index && rest.empty()) {
      if (const auto found = vulkanNames_.find(*index); found != vulkanNames_.end()) name = found->second;
    }
  }
  serving_ = ServingDevice{std::move(name)};
}

}  // namespace hb::service
