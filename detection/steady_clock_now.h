// The steady clock as a value that can be replaced: the detector's timers, the training
// session's time-out and the driver's frame loop read it, and tests pass a clock of their own.
#pragma once

#include <chrono>
#include <functional>

namespace korvel::detection {

using SteadyClockNow = std::function<std::chrono::steady_clock::time_point()>;

inline std::chrono::steady_clock::time_point steadyClockNow() {
    return std::chrono::steady_clock::now();
}

}  // namespace korvel::detection
