/*
 * Decides from headers alone whether a byte source has the layout of a ggml whisper model.
 * checkWhisperModel walks one Cursor forward through the magic, hyperparameters, mel filters and
 * vocabulary, skipping bulk bytes without reading them. It then hands the same cursor to
 * checkTensors, whose records must consume exactly the rest of the file. The cursor's position is
 * the only state they share, and every read or skip first checks the bytes left, so a cut file
 * fails naming the field it ends in. Errors are wrapped with their section's name, and the first
 * fault ends the check.
 */
#include "app/core/local_server/model_check.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>

#include "base/strings.h"

namespace hb::app {
namespace {

// Generous bounds on what a whisper model holds: far above every published
// model, far below what would overflow the arithmetic below.
constexpr std::int32_t kMaxDimension = 1 << 20;
constexpr std::int32_t kMaxMelBins = 1 << 12;
constexpr std::int32_t kMaxTokens = 1 << 20;
// Unsigned because token lengths are read as raw u32 and compared before any conversion.
constexpr std::uint32_t kMaxTokenBytes = 1 << 16;
constexpr std::int32_t kMaxTensorDims = 4;
constexpr std::int32_t kMaxNameBytes = 1 << 10;
constexpr std::int64_t kMaxTensors = 1 << 16;

// Bytes of one block of `elements` per block, by ggml type number.
struct TensorType {
  // Type number as stored in a tensor record; blockElements elements occupy blockBytes bytes, e.g.
  // q4_0 packs 32 elements into 18 bytes.
  std::int32_t id;
  std::int64_t blockElements;
  std::int64_t blockBytes;
};
constexpr std::array<TensorType, 20> kTypes{{
    {0, 1, 4},       // f32
    {1, 1, 2},       // f16
    {2, 32, 18},     // q4_0
    {3, 32, 20},     // q4_1
    {6, 32, 22},     // q5_0
    {7, 32, 24},     // q5_1
    {8, 32, 34},     // q8_0
    {9, 32, 36},     // q8_1
    {10, 256, 84},   // q2_k
    {11, 256, 110},  // q3_k
    {12, 256, 144},  // q4_k
    {13, 256, 176},  // q5_k
    {14, 256, 210},  // q6_k
    {15, 256, 292},  // q8_k
    {24, 1, 1},      // i8
    {25, 1, 2},      // i16
    {26, 1, 4},      // i32
    {27, 1, 8},      // i64
    {28, 1, 8},      // f64
    {30, 1, 2},      // bf16
}};

// Linear search of the table; a number absent from it, such as 4, gives nullopt and checkTensors
// reports an unknown type.
std::optional<TensorType> typeOf(std::int32_t id) {
  for (const TensorType& t : kTypes) {
    if (t.id == id) return t;
  }
  return std::nullopt;
}

// Reads little-endian integers from a position that only moves forward.
class Cursor {
 public:
  // Holds a reference, so the reader must outlive the cursor; reading starts at offset 0.
  explicit Cursor(ByteReader& reader) : reader_(reader) {}
  std::int64_t at() const { return at_; }
  // Never negative, since every advance of at_ is first bounded by left().
  std::int64_t left() const { return reader_.size() - at_; }

  Result<std::uint32_t> u32(const char* what) {
    std::array<std::uint8_t, 4> b{};
    if (left() < 4) return Error(strformat("the file ends inside %s", what));
    if (Status s = reader_.read(at_, b); !s.ok()) return s.error();
    at_ += 4;
    // Least significant byte first: bytes 01 02 00 00 give 513.
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  }
  // An i32 that must lie in [lo, hi].
  Result<std::int32_t> i32(const char* what, std::int32_t lo, std::int32_t hi) {
    auto raw = u32(what);
    if (!raw.ok()) return raw.error();
    // Two's complement reinterpretation, so 0xFFFFFFFF becomes -1 and fails any range with lo of 0
    // or more.
    const auto v = static_cast<std::int32_t>(*raw);
    if (v < lo || v > hi) return Error(strformat("%s is %d, outside %d..%d", what, v, lo, hi));
    return v;
  }
  // Moves past `n` bytes that must all be there.
  Status skip(std::int64_t n, const std::string& what) {
    // The n < 0 test matters because callers pass computed sizes, not only values read directly.
    if (n < 0 || n > left()) {
      return Error(strformat("%s needs %lld bytes but only %lld remain", what.c_str(), static_cast<long long>(n),
                             static_cast<long long>(left())));
    }
    at_ += n;
    return Ok();
  }
  Result<std::string> text(std::int64_t n, const char* what) {
    if (n < 0 || n > left()) return Error(strformat("the file ends inside %s", what));
    // Allocated only after n is known to fit in the remaining bytes, so a bogus length cannot
    // demand more memory than the file holds.
    std::string s(static_cast<std::size_t>(n), '\0');
    if (Status st = reader_.read(at_, {reinterpret_cast<std::uint8_t*>(s.data()), s.size()}); !st.ok()) {
      return st.error();
    }
    at_ += n;
    return s;
  }

 private:
  ByteReader& reader_;
  std::int64_t at_ = 0;
};

// How the file starts, for the message about something that is no model.
std::string opening(ByteReader& reader) {
  std::array<std::uint8_t, 16> b{};
  const auto n = static_cast<std::size_t>(std::min<std::int64_t>(reader.size(), b.size()));
  if (!reader.read(0, std::span(b).first(n)).ok()) return "";
  std::string shown;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = static_cast<char>(b[i]);
    // Bytes outside printable ASCII, including those at or above 0x80 whichever signedness char
    // has, show as '.'.
    shown += (c >= 0x20 && c < 0x7f) ? c : '.';
  }
  return shown;
}

Status checkTensors(Cursor& in) {
  std::int64_t count = 0;
  // Ends only when a record's data finishes exactly at the end of the file; a cut record fails
  // inside a read or skip instead.
  while (in.left() > 0) {
    // Checked before reading, so at most kMaxTensors records are accepted.
    if (count == kMaxTensors) return Error(strformat("more than %lld tensors", static_cast<long long>(kMaxTensors)));
    const std::string which = strformat("tensor %lld", static_cast<long long>(count));
    auto dims = in.i32("the number of a tensor's dimensions", 1, kMaxTensorDims);
    if (!dims.ok()) return Error::wrap(which, dims.error());
    auto nameBytes = in.i32("the length of a tensor's name", 1, kMaxNameBytes);
    if (!nameBytes.ok()) return Error::wrap(which, nameBytes.error());
    auto typeId = in.i32("a tensor's type", 0, 1 << 10);
    if (!typeId.ok()) return Error::wrap(which, typeId.error());
    const auto type = typeOf(*typeId);
    if (!type) return Error(strformat("%s: unknown tensor type %d", which.c_str(), *typeId));
    std::int64_t elements = 1;
    std::int64_t firstDim = 0;
    for (std::int32_t d = 0; d < *dims; ++d) {
      auto size = in.i32("a tensor's size", 1, kMaxDimension);
      if (!size.ok()) return Error::wrap(which, size.error());
      // The first size is the fastest-varying one, the row that must split into whole blocks.
      if (d == 0) firstDim = *size;
      // At most 2^20 per dimension and four dimensions: check before the
      // product can leave int64.
      if (elements > std::numeric_limits<std::int64_t>::max() / *size) {
        return Error(which + ": its sizes multiply beyond any file");
      }
      elements *= *size;
    }
    // For q4_k, a row of 4096 gives 4096 % 256 = 0 and passes; a row of 4000 fails.
    if (firstDim % type->blockElements != 0) {
      return Error(strformat("%s: a row of %lld does not fill whole blocks of its type %d", which.c_str(),
                             static_cast<long long>(firstDim), *typeId));
    }
    // The division is exact, because elements is firstDim times the other sizes. For 4096 x 4096
    // in q4_0: 16777216 / 32 = 524288 blocks, times 18 gives 9437184 bytes.
    if (elements / type->blockElements > std::numeric_limits<std::int64_t>::max() / type->blockBytes) {
      return Error(which + ": its data would be larger than any file");
    }
    const std::int64_t dataBytes = elements / type->blockElements * type->blockBytes;
    // Read after the sizes, following the record's order on disk.
    auto name = in.text(*nameBytes, "a tensor's name");
    if (!name.ok()) return Error::wrap(which, name.error());
    if (Status s = in.skip(dataBytes, which + " (" + *name + ")"); !s.ok()) {
      return Error::wrap("the tensors do not add up to the file's size", s.error());
    }
    ++count;
  }
  // A file that ends right after the vocabulary is rejected.
  if (count == 0) return Error("the file holds no tensors");
  return Ok();
}

}  // namespace

Status checkWhisperModel(ByteReader& reader) {
  Cursor in(reader);
  auto magic = in.u32("the magic number");
  // A file shorter than four bytes also takes this path, and the message shows whatever bytes it
  // has.
  if (!magic.ok() || *magic != kGgmlMagic) {
    return Error("no ggml magic number (the file starts with " + quote(opening(reader)) + ")");
  }
  static constexpr const char* kHparams[] = {"n_vocab",       "n_audio_ctx", "n_audio_state", "n_audio_head",
                                             "n_audio_layer", "n_text_ctx",  "n_text_state",  "n_text_head",
                                             "n_text_layer",  "n_mels"};
  // Ten of the eleven hyperparameters; ftype follows with a wider bound.
  for (const char* name : kHparams) {
    auto v = in.i32(name, 1, kMaxDimension);
    if (!v.ok()) return Error::wrap("hyperparameters", v.error());
  }
  if (auto ftype = in.i32("ftype", 0, std::numeric_limits<std::int32_t>::max()); !ftype.ok()) {
    return Error::wrap("hyperparameters", ftype.error());
  }
  auto mels = in.i32("n_mel", 1, kMaxMelBins);
  if (!mels.ok()) return Error::wrap("mel filters", mels.error());
  auto fft = in.i32("n_fft", 1, kMaxMelBins);
  if (!fft.ok()) return Error::wrap("mel filters", fft.error());
  // Both factors are at most 2^12, so the product stays far inside int64; with 80 and 201 this
  // skips 64320 bytes of f32.
  if (Status s = in.skip(std::int64_t{*mels} * *fft * 4, "the mel filters"); !s.ok()) return s;
  // A lower bound of 0 allows an empty vocabulary.
  auto tokens = in.i32("the vocabulary's size", 0, kMaxTokens);
  if (!tokens.ok()) return Error::wrap("vocabulary", tokens.error());
  for (std::int32_t i = 0; i < *tokens; ++i) {
    auto length = in.u32("a token's length");
    if (!length.ok()) return Error::wrap("vocabulary", length.error());
    // Compared as u32 before skip widens it to int64, so a huge length is reported here rather
    // than as a short file.
    if (*length > kMaxTokenBytes) {
      return Error(strformat("vocabulary: token %d is %u bytes long", i, static_cast<unsigned>(*length)));
    }
    if (Status s = in.skip(*length, strformat("token %d", i)); !s.ok()) return Error::wrap("vocabulary", s.error());
  }
  // The tensor records begin right after the last token.
  return checkTensors(in);
}

}  // namespace hb::app
