// The runtime's side of a running driver: its server frames, RunFrame at 90 Hz on a thread of
// their own as SteamVR's server thread calls it, and the checks of the presses they make.
#pragma once

#include <openvr_driver.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/runtime/audio_ring.h"
#include "driver/runtime/detection_config.h"
#include "tests/support/audio/capture_collector.h"
#include "tests/support/vr_runtime/fake_vr_runtime.h"

namespace korvel::testing {

inline constexpr auto kFramePeriod = std::chrono::microseconds(1000000 / 90);

// The driver's default minimum duration, which the end-to-end sessions run with.
inline constexpr std::chrono::milliseconds kMinDuration{driver::DetectionConfig{}.minDurationMs};
// How late after an appearance's onset its press may come. The detector scores blocks of 10 ms:
// the block that holds the onset, then up to ten blocks until its energy history holds the sound
// alone (before that, the stability term may keep the score below the threshold), then the
// minimum duration of scores at or above it. The detection thread may trail the capture by the
// sample ring's 16 blocks before it loses one, and the tap waits for the next frame. The
// allowance covers the audio path between the capture that timed the onset and the driver's
// (each client of the endpoint is handed its packets by a thread of its own) and the threads'
// wake-ups on a busy machine. Shorter than an appearance (kAppearanceDuration): a press that the
// other sounds after it made would come at least the minimum duration after its end, and one made
// before its onset comes before the window.
inline constexpr std::chrono::milliseconds kDetectorBlock{10};
inline constexpr int kStabilityBlocks = 10;
inline constexpr std::chrono::milliseconds kAudioPathAllowance{100};
inline constexpr auto kPressWindow =
    kDetectorBlock * (1 + kStabilityBlocks + static_cast<int>(driver::AudioRing::kSlots)) +
    kMinDuration + kFramePeriod + kAudioPathAllowance;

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

// "12.3 ms".
std::string millisecondsText(std::chrono::steady_clock::duration duration);

// The boolean updates of the timeline from the index on.
std::vector<FakeDriverInput::Call> updatesSince(const FakeDriverInput& input, std::size_t index);

// The simulated microphone's packets that no capture took, and those that a started stream of a
// capture had no room for.
struct MicrophoneLosses {
    std::size_t packetsLost = 0;
    std::size_t packetsWithoutRoom = 0;
};

// What a real-time case can read, where it runs, of whether its threads kept up.
struct RealTimeRecord {
    std::vector<Frame> frames;                   // those that ran while the sound played
    std::optional<MicrophoneLosses> microphone;  // on the simulated endpoints
    // A capture beside the driver's, if one ran; read from the first frame on.
    const CaptureCollector* witness = nullptr;
};

// The figures of a stall, for the failure message of a real-time judgement, so that a failure
// under load can be told from a fault of detection: the longest gap between the frames' starts
// against the runtime's period, the witness's longest wait for a packet, what the microphone
// lost, and the ring drops the driver logged. Names no cause, and says plainly when nothing was
// stalled beyond the press window's allowance for the threads' wake-ups (kAudioPathAllowance).
std::string stallReport(const RealTimeRecord& record, const RecordingDriverLog& driverLog);

// Checks a session's updates against the onsets of the trained sound's appearances, in order:
// each appearance made exactly one accepted press within kPressWindow from its onset, no press
// fell outside every such window (a press on another sound), and each press was released at
// least 150 ms later on the first frame due. The onsets must be times of this process's steady
// clock, as the updates and frames are. Every failure carries the stall report.
void expectOnePressPerAppearance(const std::vector<FakeDriverInput::Call>& updates,
                                 const std::vector<Frame>& frames,
                                 const std::vector<std::chrono::steady_clock::time_point>& onsets,
                                 const std::string& stall);

// For each accepted press among the updates, the time in ms since the onset of the last
// appearance of the trained sound before it; presses before the first appearance count not.
std::vector<double> tapToPressLatencies(
    const std::vector<FakeDriverInput::Call>& updates,
    const std::vector<std::chrono::steady_clock::time_point>& appearances);

// "tap to press over N presses of M appearances: min ..., median ..., max ... ms", followed by
// what sets the latency: the minimum duration, up to one block (where the onset falls in its
// block) and up to one frame (the wait for the next), and up to ten blocks more while the
// detector's energy history still holds what came before the sound.
std::string tapToPressSummary(std::vector<double> latenciesMs, std::size_t appearances,
                              int minDurationMs);

}  // namespace korvel::testing
