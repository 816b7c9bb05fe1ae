// A whisper model in the ggml layout, as small as it gets, for tests of what
// downloads and installs a model: a few header fields, a one-token
// vocabulary and f32 tensors whose data fills the size asked for.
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
  // Tensor records of one dimension, type f32, each within the check's
  // bound on a dimension; the last one's name length makes its data a whole
  // number of floats.
  constexpr std::size_t kRecordHead = 4 * 4;
  constexpr std::size_t kFullFloats = (1u << 20) - 64;
  std::mt19937 rng(seed);
  const auto tensor = [&](std::size_t nameBytes, std::size_t floats) {
    u32(1);
    u32(static_cast<std::uint32_t>(nameBytes));
    u32(0);
    u32(static_cast<std::uint32_t>(floats));
    out.append(nameBytes, 'w');
    for (std::size_t i = 0; i < floats * 4; ++i) out.push_back(static_cast<char>(rng()));
  };
  while (size - out.size() >= kRecordHead + 1 + 4 * kFullFloats + 64) tensor(1, kFullFloats);
  const std::size_t left = size - out.size() - kRecordHead;
  std::size_t nameBytes = 1;
  while ((left - nameBytes) % 4 != 0) ++nameBytes;
  tensor(nameBytes, (left - nameBytes) / 4);
  return out;
}

}  // namespace hb::app::testing
