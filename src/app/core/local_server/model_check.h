// checkWhisperModel: whether a file is a whisper model in the ggml format the
// local server loads, judged from its structure alone, before a download is
// installed as the model (a captive portal's page, a cut or padded file must
// never become it).
//
// The layout, little endian: the magic 0x67676d6c ("ggml" as a u32); eleven
// i32 hyperparameters (n_vocab, n_audio_ctx, n_audio_state, n_audio_head,
// n_audio_layer, n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels,
// ftype); the mel filters (i32 n_mel, i32 n_fft, n_mel * n_fft f32); the
// vocabulary (i32 count, then per token a u32 length and its bytes); then
// tensor records to the very end of the file: i32 n_dims, i32 name length,
// i32 type, n_dims i32 sizes (fastest-varying first), the name, the data.
//
// Every count and length read from the file is checked against a plausible
// bound and against the bytes that remain before anything is computed from
// it; the tensors' data must end exactly at the end of the file. Only the
// headers are read (a few kilobytes of a model of gigabytes).
#pragma once

#include <cstdint>

#include "base/byte_reader.h"
#include "base/error.h"

namespace hb::app {

inline constexpr std::uint32_t kGgmlMagic = 0x67676d6c;

// Ok for a well-formed model; else an error naming the first fault ("no
// ggml magic number (the file starts with "<html>")", "the tensors do not
// add up to the file's size: tensor 3 ...").
Status checkWhisperModel(ByteReader& reader);

}  // namespace hb::app
