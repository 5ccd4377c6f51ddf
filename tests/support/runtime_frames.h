// The runtime's side of a running driver: its server frames, RunFrame at 90 Hz on a thread of
// their own as SteamVR's server thread calls it, and the checks of the presses they make.
#pragma once

#include <openvr_driver.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_vr_runtime.h"

namespace korvel::testing {

inline constexpr auto kFramePeriod = std::chrono::microseconds(1000000 / 90);

struct Frame {
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point end;
};

// Calls RunFrame from its construction until stop. The provider must have been initialised on
// the constructing thread and is cleaned up there after stop: the thread's start and join order
// the frames between them.
class FrameLoop {
  public:
    explicit FrameLoop(vr::IServerTrackedDeviceProvider& provider);
    ~FrameLoop();
    FrameLoop(const FrameLoop&) = delete;
    FrameLoop& operator=(const FrameLoop&) = delete;

    // Returns once the frame under way has ended; no frame runs after that.
    void stop();
    std::vector<Frame> frames() const;

  private:
    void run(vr::IServerTrackedDeviceProvider& provider);

    mutable std::mutex mutex_;
    std::vector<Frame> frames_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The boolean updates of the timeline from the index on.
std::vector<FakeDriverInput::Call> updatesSince(const FakeDriverInput& input, std::size_t index);

// Checks that the updates are `presses` accepted presses, each followed by its release at least
// 150 ms later on the first frame due, and that the presses lie more than a second apart.
void expectPressesAndReleases(const std::vector<FakeDriverInput::Call>& updates,
                              const std::vector<Frame>& frames, std::size_t presses);

// For each accepted press among the updates, the time in ms since the start of the last
// appearance of the trained sound before it; presses before the first appearance count not.
std::vector<double> tapToPressLatencies(
    const std::vector<FakeDriverInput::Call>& updates,
    const std::vector<std::chrono::steady_clock::time_point>& appearances);

// "tap to press over N presses of M appearances: min ..., median ..., max ... ms", followed by
// the goal: the minimum duration, one 10 ms block and one frame.
std::string tapToPressSummary(std::vector<double> latenciesMs, std::size_t appearances,
                              int minDurationMs);

}  // namespace korvel::testing
