/*
 * Drives a server driver's provider the way the runtime would and judges the presses it reports. A
 * FrameLoop thread calls RunFrame once per kFramePeriod and records each frame's start and end.
 * updatesSince takes the update calls from the fake input's timeline. expectOnePressPerAppearance
 * pairs those updates with the onsets of sound appearances, and stallReport supplies the timing
 * figures that explain a failure. tapToPressLatencies and tapToPressSummary turn the same pairing
 * into a latency report.
 */
#include "tests/support/vr_runtime/runtime_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "tests/support/audio/driver_sounds.h"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;
using Call = FakeDriverInput::Call;
using SteadyTime = std::chrono::steady_clock::time_point;

static_assert(kPressWindow < kAppearanceDuration, "a press window ends within its appearance");

// A prefix handed to numberAfter, which reads the count after it on the last overflow line the
// driver logged.
constexpr const char* kRingOverflowLine = "Korvel detection: ring overflow drops=";

// The first frame that began at or after the time, or the last frame.
Frame firstFrameFrom(const std::vector<Frame>& frames, SteadyTime time) {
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

// Fewer than two frames give a zero duration, because the loop body never runs.
std::chrono::steady_clock::duration longestGapBetweenStarts(const std::vector<Frame>& frames) {
    std::chrono::steady_clock::duration longest{};
    for (std::size_t i = 1; i < frames.size(); ++i) {
        longest = std::max(longest, frames[i].start - frames[i - 1].start);
    }
    return longest;
}

// An accepted press, with the last appearance whose onset came at or before it.
struct Press {
    SteadyTime at;
    std::optional<std::size_t> appearance;
};

// The onsets must be sorted for upper_bound to work. upper_bound finds the first onset strictly
// after the press, and the one before it is the press's appearance. For example, with onsets at 0,
// 1000 and 2000 ms, a press at 1000 ms gets appearance 1. A press before 0 gets none.
std::vector<Press> acceptedPresses(const std::vector<Call>& updates,
                                   const std::vector<SteadyTime>& onsets) {
    std::vector<Press> presses;
    for (const Call& call : updates) {
        // Releases and updates that returned an error are not presses.
        if (!call.value || call.error != vr::VRInputError_None) {
            continue;
        }
        const auto after = std::upper_bound(onsets.begin(), onsets.end(), call.at);
        presses.push_back({call.at, after == onsets.begin()
                                        ? std::nullopt
                                        : std::optional<std::size_t>(after - onsets.begin() - 1)});
    }
    return presses;
}

// Each press up, at least 150 ms after it, on the first frame due.
void expectReleases(const std::vector<Call>& updates, const std::vector<Frame>& frames) {
    // Updates are read as down/up pairs starting at a press. An odd count means the last press was
    // never released.
    ASSERT_EQ(updates.size() % 2, 0u) << "a release for every press";
    for (std::size_t i = 0; i < updates.size(); i += 2) {
        const Call& down = updates[i];
        const Call& up = updates[i + 1];
        EXPECT_TRUE(down.value) << "update " << i;
        EXPECT_FALSE(up.value) << "update " << i + 1;
        EXPECT_EQ(down.error, vr::VRInputError_None);
        EXPECT_EQ(up.error, vr::VRInputError_None);
        EXPECT_GE(up.at - down.at, 150ms) << "press " << i / 2;
        // The release must land no later than the end of the first frame that began at least 150
        // ms after the press. If a press is at t and that frame starts at t+160 ms, up.at must not
        // pass that frame's end.
        EXPECT_LE(up.at, firstFrameFrom(frames, down.at + 150ms).end)
            << "released on the first frame due, press " << i / 2;
    }
}

}  // namespace

// One decimal place, for example "16.7 ms", which fits easily in the 32 bytes.
std::string millisecondsText(std::chrono::steady_clock::duration duration) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f ms", milliseconds(duration));
    return text;
}

// The thread starts calling RunFrame as soon as the object is constructed.
FrameLoop::FrameLoop(vr::IServerTrackedDeviceProvider& provider)
    : thread_([this, &provider] { run(provider); }) {}

FrameLoop::~FrameLoop() {
    stop();
}

// The loop only checks the flag between frames, so stopping can take up to one frame plus one
// period. A second call finds the thread no longer joinable and does nothing.
void FrameLoop::stop() {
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
    SteadyTime next = std::chrono::steady_clock::now();
    while (!stopping_.load()) {
        const SteadyTime start = std::chrono::steady_clock::now();
        provider.RunFrame();
        const SteadyTime end = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            frames_.push_back({start, end});
        }
        // The deadline advances from the previous one, not from now, so a slow frame does not
        // shift the schedule. If one frame takes two periods, sleep_until a past time returns at
        // once and the next frame runs immediately.
        next += kFramePeriod;  // the runtime's frame rate, not a synchronisation
        std::this_thread::sleep_until(next);
    }
}

// index is a timeline position, so passing the timeline's size taken earlier keeps only the
// updates made after that point.
std::vector<Call> updatesSince(const FakeDriverInput& input, std::size_t index) {
    std::vector<Call> updates;
    for (const Call& call : input.timeline()) {
        if (call.index >= index && call.kind == Call::Kind::Update) {
            updates.push_back(call);
        }
    }
    return updates;
}

std::string stallReport(const RealTimeRecord& record, const RecordingDriverLog& driverLog) {
    bool stalled = false;
    std::string figures;
    const auto add = [&](bool stall, const std::string& figure) {
        stalled = stalled || stall;
        figures += (figures.empty() ? "" : "; ") + figure;
    };
    // Too few frames is reported but does not by itself count as a stall.
    if (record.frames.size() < 2) {
        add(false, "no frames ran");
    } else {
        const auto gap = longestGapBetweenStarts(record.frames);
        // A stall means a gap beyond the period by more than the audio allowance.
        add(gap - kFramePeriod > kAudioPathAllowance, "the longest gap between frame starts " +
                                                          millisecondsText(gap) + " (period " +
                                                          millisecondsText(kFramePeriod) + ")");
    }
    // Waits are measured from the first frame's start, or from the clock's epoch when no frame
    // ran.
    if (record.witness != nullptr && record.witness->packetCount() >= 2) {
        const auto wait = record.witness->longestWaitSince(
            record.frames.empty() ? SteadyTime{} : record.frames.front().start);
        add(wait > kAudioPathAllowance,
            "the witness capture's longest wait for a packet " + millisecondsText(wait));
    }
    if (const std::optional<MicrophoneLosses>& losses = record.microphone) {
        add(losses->packetsLost + losses->packetsWithoutRoom > 0,
            "the microphone's packets lost: " + std::to_string(losses->packetsLost) +
                " taken by no capture, " + std::to_string(losses->packetsWithoutRoom) +
                " refused by a full capture stream");
    }
    // numberAfter gives 0 when no overflow line was logged.
    const unsigned long drops = driverLog.numberAfter(kRingOverflowLine);
    add(drops > 0, drops == 0 ? "the driver logged no ring overflow (a line per 100 dropped blocks)"
                              : "the driver's ring has dropped at least " + std::to_string(drops) +
                                    " blocks since it started (a line per 100)");
    return (stalled ? "stalled: " : "nothing was stalled: ") + figures +
           "; the press window allows " + millisecondsText(kAudioPathAllowance) +
           " for the threads' wake-ups";
}

// The onsets must be sorted and more than kPressWindow apart, so that each press falls in at most
// one window. SCOPED_TRACE attaches the stall report to every failure below.
void expectOnePressPerAppearance(const std::vector<Call>& updates, const std::vector<Frame>& frames,
                                 const std::vector<SteadyTime>& onsets, const std::string& stall) {
    SCOPED_TRACE(stall);
    ASSERT_TRUE(std::is_sorted(onsets.begin(), onsets.end()));
    for (std::size_t i = 1; i < onsets.size(); ++i) {
        ASSERT_GT(onsets[i] - onsets[i - 1], kPressWindow) << "the windows must not overlap";
    }
    expectReleases(updates, frames);
    std::vector<std::size_t> pressesIn(onsets.size(), 0);
    for (const Press& press : acceptedPresses(updates, onsets)) {
        if (!press.appearance) {
            ADD_FAILURE() << "a press before the onset of the first appearance: a press on "
                             "another sound";
            continue;
        }
        // A press counts only within kPressWindow of its appearance's onset. A later press belongs
        // to no appearance and fails as a press on another sound.
        const auto late = press.at - onsets[*press.appearance];
        if (late > kPressWindow) {
            ADD_FAILURE() << "a press " << millisecondsText(late)
                          << " after the onset of appearance " << *press.appearance
                          << ", outside its window of " << millisecondsText(kPressWindow)
                          << ": a press on another sound";
            continue;
        }
        ++pressesIn[*press.appearance];
    }
    // Each appearance needs exactly one press: a missing press and a double press both fail here.
    for (std::size_t i = 0; i < onsets.size(); ++i) {
        EXPECT_EQ(pressesIn[i], 1u) << "presses in the window of appearance " << i;
    }
}

// Unlike the check above, a press before the first appearance is silently skipped, and the
// appearances are not checked for order.
std::vector<double> tapToPressLatencies(const std::vector<Call>& updates,
                                        const std::vector<SteadyTime>& appearances) {
    std::vector<double> latencies;
    for (const Press& press : acceptedPresses(updates, appearances)) {
        if (press.appearance) {
            latencies.push_back(milliseconds(press.at - appearances[*press.appearance]));
        }
    }
    return latencies;
}

std::string tapToPressSummary(std::vector<double> latenciesMs, std::size_t appearances,
                              int minDurationMs) {
    if (latenciesMs.empty()) {
        return "tap to press: no press";
    }
    // The vector is a copy, so sorting leaves the caller's list alone. The median is element
    // size/2, the upper middle for even counts: with 4 latencies it is index 2.
    std::sort(latenciesMs.begin(), latenciesMs.end());
    const double block = milliseconds(kDetectorBlock);
    const double frame = milliseconds(kFramePeriod);
    char text[384];
    std::snprintf(
        text, sizeof(text),
        "tap to press over %zu presses of %zu appearances: min %.1f ms, median %.1f ms, "
        "max %.1f ms (what sets it: the %d ms minimum duration + up to one %.0f ms block + up "
        "to one %.1f ms frame = %.1f ms; the detector's %d-block history can add up to %.0f ms "
        "more before its stability term lets the score through)",
        latenciesMs.size(), appearances, latenciesMs.front(), latenciesMs[latenciesMs.size() / 2],
        latenciesMs.back(), minDurationMs, block, frame, minDurationMs + block + frame,
        kStabilityBlocks, kStabilityBlocks * block);
    return text;
}

}  // namespace korvel::testing
