// A steady clock that moves only when the test moves it, safe to read from any thread.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>

#include "detection/steady_clock_now.h"

namespace korvel::testing {

class ManualClock {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    // The clock as the code under test reads it; the clock must outlive the function.
    detection::SteadyClockNow function();
    TimePoint now() const;
    void advance(Duration step);
    // Each of the next reads first advances the clock by the next of these steps: the time of
    // a code path that reads the clock more than once, as if its thread were held up between
    // the reads.
    void advanceOnReads(std::deque<Duration> steps);

  private:
    TimePoint read();

    mutable std::mutex mutex_;
    TimePoint now_{std::chrono::hours(1000)};
    std::deque<Duration> pendingSteps_;
};

}  // namespace korvel::testing
