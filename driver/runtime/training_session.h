// One training run of the noise detector: collects the blocks of the user's sound in a detector
// of its own, computes the profile and its thresholds once the target is reached, and can have
// its sensitivity changed, be cancelled, time out, or be finalized once its profile is stored.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "detection/noise_detector.h"
#include "detection/steady_clock_now.h"

namespace korvel::driver {

enum class TrainingSessionState : std::uint8_t {
    Collecting = 0,
    Computing = 1,  // only inside compute, under the lock; never observed
    Ready = 2,
    Finalized = 3,
    Cancelled = 4,
};

// The computed thresholds, as the progress and recompute answers report them.
struct TrainingResult {
    float sensitivity = 0.0f;
    float energyThreshold = 0.0f;
    float mean = 0.0f;    // of the profile's template values
    float stddev = 0.0f;  // population standard deviation of the same values
    std::uint64_t profileBins = 0;
};

struct TrainingSessionStatus {
    std::uint64_t samplesCollected = 0;  // blocks, not samples
    std::uint64_t target = 100;
    std::optional<TrainingResult> result;
    TrainingSessionState state = TrainingSessionState::Collecting;
    std::optional<std::string> lastError;
};

// Every operation but samplesCollected takes the session's lock and holds it across its calls
// into the detector, so the lock order is session, detector, logging (with the training file's
// save lock between session and detector when saveDetector stores the profile).
class TrainingSession {
  public:
    // now stamps the construction and each accepted block; checkTimeout measures from those.
    // A detector that cannot be made (an FFT size that is not a power of two, from an
    // unvalidated config.json) is logged with the reason and leaves the session cancelled, so
    // detector() is null from the start: nothing is thrown to the caller.
    TrainingSession(std::uint32_t sampleRate, std::size_t fftSize,
                    detection::SteadyClockNow now = detection::steadyClockNow);
    ~TrainingSession();
    TrainingSession(const TrainingSession&) = delete;
    TrainingSession& operator=(const TrainingSession&) = delete;

    // Every block handed to the detector counts, also one it rejects as silent.
    bool addSample(const float* samples, std::size_t count);
    // Computes once the target is reached; true when that computation succeeded.
    bool tryAutoCompute();
    // Empty on success, else the error text.
    std::optional<std::string> compute();
    // Only in Ready, and only for a finite value within [0, 1].
    bool setSensitivity(float value);
    TrainingSessionStatus status() const;
    // True when this call cancelled a collecting session that received nothing for 30 s.
    bool checkTimeout(std::chrono::steady_clock::time_point now);
    void cancel();
    void finalize();
    // Null once cancelled; valid for the session's life.
    detection::INoiseDetector* detector();
    // Runs save on the detector under the session's lock, so that no concurrent setSensitivity
    // changes the detector while it is being stored. Empty, without calling save, when
    // detector() would be null; otherwise save's result.
    std::optional<bool> saveDetector(const std::function<bool(detection::INoiseDetector&)>& save);

    TrainingSessionState state() const;
    std::uint64_t target() const;
    std::optional<TrainingResult> result() const;
    std::optional<std::string> lastError() const;
    std::uint64_t samplesCollected() const;

  private:
    std::uint32_t sampleRate_;
    std::size_t fftSize_;
    std::unique_ptr<detection::INoiseDetector> detector_;
    std::atomic<std::uint64_t> samplesCollected_{0};
    TrainingSessionState state_ = TrainingSessionState::Collecting;
    std::optional<TrainingResult> result_;
    std::optional<std::string> lastError_;
    std::chrono::steady_clock::time_point lastSampleAt_;
    std::uint64_t target_ = 100;
    mutable std::mutex mutex_;
    detection::SteadyClockNow now_;
};

}  // namespace korvel::driver
