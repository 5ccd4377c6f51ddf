/*
 * A test clock that moves only when told: advance steps it directly, and advanceOnReads queues
 * steps, each consumed by one read through function().
 */
#include "tests/support/os/manual_clock.h"

#include <utility>

namespace korvel::testing {

detection::SteadyClockNow ManualClock::function() {
    // The returned function captures this, so the clock must outlive it.
    return [this] { return read(); };
}

ManualClock::TimePoint ManualClock::now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
}

void ManualClock::advance(Duration step) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += step;
}

void ManualClock::advanceOnReads(std::deque<Duration> steps) {
    std::lock_guard<std::mutex> lock(mutex_);
    pendingSteps_ = std::move(steps);
}

ManualClock::TimePoint ManualClock::read() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pendingSteps_.empty()) {
        // Each read applies at most one queued step. With steps {5ms, 10ms}, reads answer +5, +15,
        // then +15 again, and now() consumes none.
        now_ += pendingSteps_.front();
        pendingSteps_.pop_front();
    }
    return now_;
}

}  // namespace korvel::testing
