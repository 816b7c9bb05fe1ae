// Resampler: streaming conversion of captured audio to 16-bit mono.
//
// A Resampler converts interleaved float samples of a fixed input rate and
// channel count into signed 16-bit mono samples at a fixed output rate. It
// keeps its filter state from one call to the next, so a recording fed to it
// buffer by buffer is resampled as one continuous signal. Several input
// channels are mixed into one. Samples still held in the filter when the
// resampler is dropped are discarded.
//
// A ResamplerFactory makes one Resampler per recording.
//
// Threading: a Resampler is used by one thread at a time (the recorder
// serialises its calls); the factory may be called from any thread.
// Ownership: the factory is owned by the application's wiring and outlives
// the recorders built over it; each Resampler belongs to its caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "app/ports/audio_input.h"
#include "base/error.h"

namespace hb::app {

class Resampler {
 public:
  virtual ~Resampler() = default;
  // Feeds interleaved input (whole frames; a trailing partial frame is
  // ignored) and writes up to out.size() output samples. Returns how many were
  // written. Callers size `out` for the whole output of the call plus the
  // filter's delay; anything beyond is lost.
  virtual Result<std::size_t> process(std::span<const float> interleaved, std::span<std::int16_t> out) = 0;
};

class ResamplerFactory {
 public:
  virtual ~ResamplerFactory() = default;
  // A resampler from `input` to mono at `outputRate`, or an error when that
  // conversion cannot be built.
  virtual Result<std::unique_ptr<Resampler>> make(AudioFormat input, double outputRate) = 0;
};

}  // namespace hb::app
