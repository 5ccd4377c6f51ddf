/*
 * Runs a provider's RunFrame on a background thread at a fixed frame period and records when each
 * frame started and ended. Its helpers then check the boolean input updates that the fake runtime
 * recorded against those frames. updatesSince picks the updates out of the timeline, and
 * expectPressesAndReleases checks their pairing and timing. tapToPressLatencies and
 * tapToPressSummary turn the presses into latency figures measured from the sound's appearances.
 */
#include "tests/support/runtime_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;
using Call = FakeDriverInput::Call;
using SteadyTime = std::chrono::steady_clock::time_point;

// The first frame that began at or after the time, or the last frame.
Frame firstFrameFrom(const std::vector<Frame>& frames, SteadyTime time) {
    // Frames are stored in the order they ran, so the first match is the earliest. An empty list
    // gives a default Frame whose times are the clock's epoch.
    for (const Frame& frame : frames) {
        if (frame.start >= time) {
            return frame;
        }
    }
    return frames.empty() ? Frame{} : frames.back();
}

double milliseconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

}  // namespace

// The thread starts in the member initialiser, which is why thread_ is declared after the mutex,
// frame list and flag that run uses.
FrameLoop::FrameLoop(vr::IServerTrackedDeviceProvider& provider)
    : thread_([this, &provider] { run(provider); }) {}

FrameLoop::~FrameLoop() {
    stop();
}

void FrameLoop::stop() {
    // The flag is read once per frame, so join waits for at most the frame under way and one
    // sleep.
    stopping_.store(true);
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::vector<Frame> FrameLoop::frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

void FrameLoop::run(vr::IServerTrackedDeviceProvider& provider) {
    // next steps by the period from the loop's start rather than from each frame's end, so frame
    // starts keep to the period. After an overrun, sleep_until returns at once and the following
    // frames catch up.
    SteadyTime next = std::chrono::steady_clock::now();
    while (!stopping_.load()) {
        const SteadyTime start = std::chrono::steady_clock::now();
        provider.RunFrame();
        const SteadyTime end = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            frames_.push_back({start, end});
        }
        next += kFramePeriod;  // the runtime's frame rate, not a synchronisation
        std::this_thread::sleep_until(next);
    }
}

std::vector<Call> updatesSince(const FakeDriverInput& input, std::size_t index) {
    std::vector<Call> updates;
    for (const Call& call : input.timeline()) {
        // Calls before the index and every kind other than an update are dropped.
        if (call.index >= index && call.kind == Call::Kind::Update) {
            updates.push_back(call);
        }
    }
    return updates;
}

void expectPressesAndReleases(const std::vector<Call>& updates, const std::vector<Frame>& frames,
                              std::size_t presses) {
    // ASSERT returns from this function on a mismatch, so the pairwise indexing below stays in
    // range; for example, two presses need exactly four updates.
    ASSERT_EQ(updates.size(), 2 * presses) << "a press and a release per appearance";
    for (std::size_t i = 0; i < updates.size(); i += 2) {
        const Call& down = updates[i];
        const Call& up = updates[i + 1];
        EXPECT_TRUE(down.value);
        EXPECT_FALSE(up.value);
        EXPECT_EQ(down.error, vr::VRInputError_None);
        EXPECT_EQ(up.error, vr::VRInputError_None);
        EXPECT_GE(up.at - down.at, 150ms) << "appearance " << i / 2;
        // The release may come no later than the end of the first frame starting at least 150 ms
        // after the press. With a press at 0 ms and frames every 11.111 ms from 0, that is the
        // frame starting at 155.554 ms.
        EXPECT_LE(up.at, firstFrameFrom(frames, down.at + 150ms).end)
            << "released on the first frame due, appearance " << i / 2;
        if (i > 0) {
            // The previous press sits two entries back, with its release between.
            EXPECT_GT(down.at - updates[i - 2].at, 1s) << "one press per appearance";
        }
    }
}

std::vector<double> tapToPressLatencies(const std::vector<Call>& updates,
                                        const std::vector<SteadyTime>& appearances) {
    std::vector<double> latencies;
    for (const Call& call : updates) {
        if (!call.value || call.error != vr::VRInputError_None) {
            continue;
        }
        // appearances must be sorted. upper_bound finds the first appearance after the press, so
        // the one before it is the last at or before the press. With appearances at 0 and 2000 ms,
        // a press at 2300 ms gives 300 ms.
        const auto after = std::upper_bound(appearances.begin(), appearances.end(), call.at);
        if (after != appearances.begin()) {
            latencies.push_back(milliseconds(call.at - *(after - 1)));
        }
    }
    return latencies;
}

std::string tapToPressSummary(std::vector<double> latenciesMs, std::size_t appearances,
                              int minDurationMs) {
    if (latenciesMs.empty()) {
        return "tap to press: no press";
    }
    std::sort(latenciesMs.begin(), latenciesMs.end());
    // For example, minDurationMs 200 gives a goal of 200 + 10 + 11.111 = 221.1 ms.
    const double goal = minDurationMs + 10.0 + milliseconds(kFramePeriod);
    // The median is the element at size/2 of the sorted list, the upper middle one for an even
    // count. snprintf cuts the text to fit the buffer.
    char text[256];
    std::snprintf(text, sizeof(text),
                  "tap to press over %zu presses of %zu appearances: min %.1f ms, median %.1f ms, "
                  "max %.1f ms (goal: at most %.1f ms, the %d ms minimum duration + one block + "
                  "one frame)",
                  latenciesMs.size(), appearances, latenciesMs.front(),
                  latenciesMs[latenciesMs.size() / 2], latenciesMs.back(), goal, minDurationMs);
    return text;
}

}  // namespace korvel::testing
