// SoxrResamplerFactory: the Linux resampler, libsoxr behind the Resampler port.
//
// Each resampler mixes the input channels into one by averaging them, then
// feeds a streaming soxr filter (high quality, float in, signed 16-bit out,
// no dither, so the output is a pure function of the input). The filter keeps
// its state for the resampler's whole life; samples it still holds when the
// resampler is dropped are discarded, like the recorder expects.
#pragma once

#include "app/ports/resampler.h"

namespace hb::app {

class SoxrResamplerFactory final : public ResamplerFactory {
 public:
  Result<std::unique_ptr<Resampler>> make(AudioFormat input, double outputRate) override;
};

}  // namespace hb::app
