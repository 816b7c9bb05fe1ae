// Doubles of the audio ports.
//
// FakeAudioInput: a microphone whose buffers the test hands over with
// deliver(), from the test's thread or from any other thread it starts (that
// thread then plays the capture thread). Records every call in `calls()`
// (setSource as "setSource:" and the name).
//
// FakeResamplerFactory: makes FakeResamplers, which mix the channels by
// averaging and pick output samples with a phase that carries over from one
// buffer to the next (a crude decimator, enough to see rates, order and
// continuity). Records each resampler it made and what each was fed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/ports/audio_input.h"
#include "app/ports/resampler.h"

namespace hb::app::testing {

class FakeAudioInput final : public AudioInput {
 public:
  void setSource(const std::string& name) override;
  AudioFormat inputFormat() override;
  void installTap(std::uint32_t bufferFrames, TapHandler handler) override;
  void removeTap() override;
  Status start() override;
  void stop() override;

  void setFormat(AudioFormat f);
  void failNextStart(Error e);
  // Hands `interleaved` (in the current format) to the tap, if one is
  // installed, and waits for the handler. Returns whether a tap took it.
  bool deliver(const std::vector<float>& interleaved);
  // A buffer in an explicit format and frame count (to feed odd buffers).
  bool deliver(const AudioBuffer& buffer);

  // A copy of the installed handler: lets a test play a buffer that was
  // already on its way when the tap was removed.
  TapHandler tapHandler() const;

  std::vector<std::string> calls() const;
  // The source last set ("" until then).
  std::string source() const;
  int tapsInstalled() const;
  bool hasTap() const;
  bool running() const;
  std::uint32_t lastBufferFrames() const;

 private:
  mutable std::mutex mu_;
  std::mutex tapMu_;  // held while the handler runs, so removeTap() waits for it
  AudioFormat format_{48000, 2};
  std::string source_;
  TapHandler tap_;
  std::optional<Error> startError_;
  std::vector<std::string> calls_;
  int tapsInstalled_ = 0;
  bool running_ = false;
  std::uint32_t bufferFrames_ = 0;
};

struct FakeResamplerRecord {
  AudioFormat input;
  double outputRate = 0;
  std::size_t framesIn = 0;    // total frames fed
  std::size_t samplesOut = 0;  // total samples written
  int calls = 0;
};

class FakeResamplerFactory final : public ResamplerFactory {
 public:
  Result<std::unique_ptr<Resampler>> make(AudioFormat input, double outputRate) override;

  void failMake(bool fail);
  // Makes the resamplers' next process() calls fail.
  void failProcess(bool fail);
  // Copies of the records of every resampler made, in order.
  std::vector<FakeResamplerRecord> made() const;

 private:
  struct Shared {
    std::mutex mu;
    std::vector<FakeResamplerRecord> records;
    bool failProcess = false;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  bool failMake_ = false;
};

}  // namespace hb::app::testing
