// The detection thread: takes the audio worker's blocks from its ring, scores each against the
// trained profile and feeds the confidence to the tap state machine, whose taps become tap
// commands for the frame loop. While a training session is active, the blocks go to the
// session instead. It reports the state machine's state, reloads the profile on request and
// can be paused.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/state_machine.h"
#include "detection/noise_detector.h"
#include "driver/control_api/tap_command_queue.h"
#include "driver/runtime/audio_ring.h"
#include "driver/runtime/detection_config.h"
#include "driver/runtime/sample_clock.h"
#include "driver/util/atomic_shared_ptr.h"

namespace korvel::driver {

class TrainingSessionSlot;

class DetectionRunner {
  public:
    // Called on the detection thread with the state's lower-case name, and with "triggered"
    // and the time of each tap.
    using StatePublisher = std::function<void(
        std::string name, std::optional<std::chrono::system_clock::time_point> triggeredAt)>;
    using DetectorFactory = std::function<std::unique_ptr<detection::INoiseDetector>(
        std::uint32_t sampleRate, std::size_t fftSize)>;

    static constexpr std::size_t kFftSize = 2048;

    // ring and tapQueue must outlive the runner; sessionSlot (the provider's, which the thread
    // reads) and statePublisher may be null or empty. Starts nothing.
    DetectionRunner(AudioRing* ring, TapCommandQueue* tapQueue, std::uint32_t sampleRate,
                    const DetectionConfig& config, StatePublisher statePublisher,
                    TrainingSessionSlot* sessionSlot,
                    DetectorFactory createDetector = detection::createFFTDetector);
    ~DetectionRunner();
    DetectionRunner(const DetectionRunner&) = delete;
    DetectionRunner& operator=(const DetectionRunner&) = delete;

    // Creates the detector and the state machine, loads the profile from the roaming
    // application-data folder and starts the thread; true when the thread runs.
    bool Start();
    // Requests the stop and joins the thread; safe twice and before Start.
    void Stop();
    // While paused, arriving blocks are taken and discarded. Both do nothing unless running.
    void Pause();
    void Resume();
    // Applied on the thread's next pass.
    void UpdateConfig(std::shared_ptr<const DetectionConfig> config);
    std::shared_ptr<const DetectionConfig> currentConfig() const;
    // Wakes the thread; lock-free, for the capture callback.
    void NotifyAudio();
    // The NotifyAudio calls so far, for tests and the benchmark: the wait goes back to sleep on
    // a wake-up that finds no block, so the thread's passes do not show how often it was woken.
    std::uint64_t audioNotifications() const;
    // Loads the profile on the thread's next pass; a request not yet taken is replaced.
    void reloadTrainingDataAsync(std::filesystem::path path);
    bool IsRunning() const;

  private:
    void loadProfile();
    void detectionLoop();
    void waitForWork();
    void applyPendingReload();
    void applyConfig(const DetectionConfig& config);
    void publishStateChange();
    void processBlock(const float* block, std::uint64_t count, bool training);
    void pushTap();

    AudioRing* ring_;
    TapCommandQueue* tapQueue_;
    std::uint32_t sampleRate_;
    AtomicSharedPtr<const DetectionConfig> config_;
    std::shared_ptr<const DetectionConfig> appliedConfig_;
    std::unique_ptr<detection::INoiseDetector> detector_;
    std::unique_ptr<core::IStateMachine> stateMachine_;
    SampleClock clock_;  // the detection thread's once it runs
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> paused_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> threadExited_{false};
    std::atomic<std::uint32_t> triggerCount_{0};
    std::atomic<std::uint64_t> audioNotifications_{0};
    StatePublisher statePublisher_;
    std::string lastStateName_;
    TrainingSessionSlot* sessionSlot_;
    std::optional<std::filesystem::path> pendingReloadPath_;
    DetectorFactory createDetector_;
};

}  // namespace korvel::driver
