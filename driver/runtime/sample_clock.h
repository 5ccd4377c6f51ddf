// The detection runner's clock: the time of the samples scored, in the whole milliseconds the
// state machine counts. What a block leaves over a whole millisecond goes with the next block,
// so that blocks of 441 or 480 samples at 44.1 kHz add up to their real time.
#pragma once

#include <chrono>
#include <cstdint>

namespace korvel::driver {

class SampleClock {
  public:
    // A rate of 0 counts as 1 Hz, so that an unknown rate still moves the clock.
    explicit SampleClock(std::uint32_t sampleRate) : rate_(sampleRate == 0 ? 1 : sampleRate) {}

    // The whole milliseconds that `count` more samples bring.
    std::chrono::milliseconds advance(std::uint64_t count) {
        const std::int64_t time = static_cast<std::int64_t>(count) * 1000 + unclocked_;
        unclocked_ = time % rate_;
        return std::chrono::milliseconds(time / rate_);
    }

  private:
    std::int64_t rate_;
    std::int64_t unclocked_ = 0;  // in ms × rate_, below one millisecond
};

}  // namespace korvel::driver
