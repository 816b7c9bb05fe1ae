// Builds RIFF WAVE buffers chunk by chunk for reader tests.
#pragma once

#include <cstdint>
#include <string>

namespace hb::testing {

inline std::string le16(std::uint16_t v) { return {char(v & 0xff), char(v >> 8)}; }
inline std::string le32(std::uint32_t v) {
  return {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char((v >> 24) & 0xff)};
}

// A chunk with its header; odd bodies get their pad byte unless `pad` is false.
inline std::string chunk(const std::string& id, const std::string& body, bool pad = true) {
  std::string c = id + le32(static_cast<std::uint32_t>(body.size())) + body;
  if (pad && body.size() % 2 == 1) c.push_back('\0');
  return c;
}

inline std::string fmtBody(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  std::uint16_t align = static_cast<std::uint16_t>(channels * bits / 8);
  return le16(1) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits);
}

inline std::string riff(const std::string& chunks) {
  return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

}  // namespace hb::testing
