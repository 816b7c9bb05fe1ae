// A whisper model in the ggml layout, as small as it gets, for tests of what
// downloads and installs a model: a few header fields, a one-token
// vocabulary and one f32 tensor whose data fills the size asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace hb::app::testing {

inline constexpr std::size_t kTinyModelMinBytes = 100;

// Exactly `size` bytes (at least kTinyModelMinBytes); the tensor data, and
// so the content, depends on `seed`.
inline std::string tinyWhisperModel(std::size_t size, unsigned seed = 1) {
  std::string out;
  const auto u32 = [&out](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  u32(0x67676d6c);
  // n_vocab, audio ctx/state/head/layer, text ctx/state/head/layer, n_mels.
  for (std::uint32_t v : {4u, 8u, 4u, 1u, 1u, 8u, 4u, 1u, 1u, 1u}) u32(v);
  u32(1);  // ftype f16
  u32(1);  // n_mel
  u32(1);  // n_fft
  u32(0);  // one filter weight (0.0f)
  u32(1);  // one token: "a"
  u32(1);
  out.push_back('a');
  // The tensor record: 1 dimension, its name, type f32; the name's length
  // makes the data a whole number of floats.
  const std::size_t fixed = out.size() + 4 * 4;
  std::size_t nameBytes = 1;
  while ((size - fixed - nameBytes) % 4 != 0) ++nameBytes;
  const std::size_t floats = (size - fixed - nameBytes) / 4;
  u32(1);
  u32(static_cast<std::uint32_t>(nameBytes));
  u32(0);
  u32(static_cast<std::uint32_t>(floats));
  out.append(nameBytes, 'w');
  std::mt19937 rng(seed);
  while (out.size() < size) out.push_back(static_cast<char>(rng()));
  return out;
}

}  // namespace hb::app::testing
