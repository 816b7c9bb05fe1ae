#include "app/core/local_server/model_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "app/testing/tiny_model.h"
#include "base/byte_reader.h"

namespace hb::app {
namespace {

using ::testing::HasSubstr;
using testing::tinyWhisperModel;

Status check(const std::string& bytes) {
  SpanByteReader reader({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  return checkWhisperModel(reader);
}

void putU32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Offsets in the tiny model: after the magic, 11 hyperparameters; the mel
// filter sizes at 48 and 52; the token count at 60 and the token's length
// at 64; the tensor record from 69.
constexpr std::size_t kNMel = 48, kTokens = 60, kTokenLength = 64, kTensor = 69;

TEST(ModelCheck, OnlyAWellFormedModelPasses) {
  const std::string model = tinyWhisperModel(1000);
  const auto with = [&model](const std::function<void(std::string&)>& change) {
    std::string s = model;
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* fault;  // nullptr: a model
  };
  const Case cases[] = {
      {"tiny model", model, nullptr},
      {"smallest tiny model", tinyWhisperModel(testing::kTinyModelMinBytes, 2), nullptr},
      {"captive portal page",
       "<html><head><title>Sign in to the network</title></head><body>Accept the terms</body></html>",
       "no ggml magic number (the file starts with \"<html><head><tit\")"},
      {"empty", "", "no ggml magic number (the file starts with \"\")"},
      {"magic only", "lmgg", "the file ends inside n_vocab"},
      {"cut inside the tensor data", model.substr(0, 990), "the tensors do not add up to the file's size"},
      {"cut inside the header", model.substr(0, 40), "the file ends inside"},
      {"cut after the vocabulary", model.substr(0, kTensor), "the file holds no tensors"},
      {"trailing garbage", model + "<html>", "tensor 1"},
      {"one trailing byte", model + std::string(1, '\0'), "tensor 1"},
      {"negative hyperparameter", with([](std::string& s) { putU32(s, 4, 0xffffffff); }), "n_vocab is -1"},
      {"absurd mel filter size", with([](std::string& s) { putU32(s, kNMel, 0x7fffffff); }), "n_mel is 2147483647"},
      {"absurd token count", with([](std::string& s) { putU32(s, kTokens, 0x7fffffff); }),
       "the vocabulary's size is 2147483647"},
      {"token longer than the file", with([](std::string& s) { putU32(s, kTokenLength, 0xfffffff0); }),
       "token 0 is 4294967280 bytes long"},
      {"token running off the end", with([](std::string& s) { putU32(s, kTokenLength, 60000); }),
       "token 0 needs 60000 bytes"},
      {"absurd dimension count", with([](std::string& s) { putU32(s, kTensor, 1000); }),
       "the number of a tensor's dimensions is 1000"},
      {"absurd name length", with([](std::string& s) { putU32(s, kTensor + 4, 0x7fffffff); }),
       "the length of a tensor's name is 2147483647"},
      {"unknown tensor type", with([](std::string& s) { putU32(s, kTensor + 8, 5); }), "unknown tensor type 5"},
      {"tensor larger than the file", with([](std::string& s) { putU32(s, kTensor + 12, 1 << 20); }),
       "the tensors do not add up to the file's size"},
      {"negative tensor size", with([](std::string& s) { putU32(s, kTensor + 12, 0x80000000); }),
       "a tensor's size is -2147483648"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = check(c.bytes);
    if (c.fault == nullptr) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_THAT(st.error().message(), HasSubstr(c.fault));
    }
  }
}

// The four largest dimensions multiplied overflow no arithmetic: a quantized
// tensor of 2^80 elements is refused as larger than the file.
TEST(ModelCheck, HugeTensorShapesAreRefusedWithoutOverflow) {
  std::string s = tinyWhisperModel(1000);
  putU32(s, kTensor, 4);       // four dimensions
  putU32(s, kTensor + 8, 14);  // q6_k: 256 elements in 210 bytes
  for (int d = 0; d < 4; ++d) putU32(s, kTensor + 12 + 4 * d, 1 << 20);
  Status st = check(s);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("tensor 0"));
}

// A model written by the project's generator, the same format whisper-server
// loads in the end-to-end tests. The test command sets HB_GENERATED_MODEL
// (see the CMake file); a plain run of the unit tests skips it.
TEST(ModelCheck, GeneratedTestModelPassesAndItsDamagedCopiesFail) {
  const char* path = std::getenv("HB_GENERATED_MODEL");
  if (path == nullptr || *path == '\0') GTEST_SKIP() << "HB_GENERATED_MODEL is not set";
  auto reader = openFileReader(path);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  Status st = checkWhisperModel(**reader);
  EXPECT_TRUE(st.ok()) << st.error().message();

  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string model = buf.str();
  EXPECT_FALSE(check(model.substr(0, model.size() - 1)).ok()) << "one byte short";
  EXPECT_FALSE(check(model + "x").ok()) << "one byte more";
}

}  // namespace
}  // namespace hb::app
