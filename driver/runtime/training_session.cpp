/*
 * Carries one noise detector through a training run. Blocks are fed to it while Collecting,
 * compute finishes training and records a summary and moves to Ready, setSensitivity adjusts the
 * trained detector while Ready, and finalize or cancel end the run. One mutex guards the state,
 * result, error and every use of the detector; only the block count is an atomic, read without it.
 * A failed construction, a failed compute, 30 s without an accepted block, or cancel all lead to
 * Cancelled.
 */
#include "driver/runtime/training_session.h"

#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include "common/logger.h"

namespace korvel::driver {

namespace {

// Counted from the last accepted block, or from construction when none came, so an idle new
// session also times out.
constexpr std::chrono::seconds kTimeout{30};

// Mean and population standard deviation, accumulated in double.
void summarise(const std::vector<float>& values, TrainingResult& result) {
    // An empty spectrum leaves mean and stddev as the result already held them.
    if (values.empty()) {
        return;
    }
    const double n = static_cast<double>(values.size());
    double sum = 0.0;
    for (const float value : values) {
        sum += value;
    }
    // Example: values {1, 3} give mean 2, squares 1 + 1 = 2, and stddev sqrt(2 / 2) = 1.
    const double mean = sum / n;
    double squares = 0.0;
    for (const float value : values) {
        const double deviation = value - mean;
        squares += deviation * deviation;
    }
    result.mean = static_cast<float>(mean);
    result.stddev = static_cast<float>(std::sqrt(squares / n));
}

// The analyser throws for an FFT size it cannot use, and the allocation of a huge one may
// throw too; either way the session has no detector, and the log says what was refused.
std::unique_ptr<detection::INoiseDetector> makeDetector(std::uint32_t sampleRate,
                                                        std::size_t fftSize) {
    try {
        return detection::createFFTDetector(sampleRate, fftSize);
    } catch (const std::exception& e) {
        common::logError("TrainingSession: cannot make a detector for fftSize=", fftSize, ": ",
                         e.what());
        return nullptr;
    }
}

}  // namespace

// The start time seeds lastSampleAt_, so the timeout runs from construction until the first block
// arrives.
TrainingSession::TrainingSession(std::uint32_t sampleRate, std::size_t fftSize,
                                 detection::SteadyClockNow now)
    : sampleRate_(sampleRate),
      fftSize_(fftSize),
      detector_(makeDetector(sampleRate, fftSize)),
      lastSampleAt_(now()),
      now_(std::move(now)) {
    // The session still exists, already Cancelled with a reason, so a progress request can report
    // the failure before the provider removes it.
    if (!detector_) {
        state_ = TrainingSessionState::Cancelled;
        lastError_ = "detector_construction_failed";
        return;
    }
    detector_->startTraining();
    common::logInfo("TrainingSession: started (sampleRate=", sampleRate_, ", fftSize=", fftSize_,
                    ", target=", target_, ")");
}

TrainingSession::~TrainingSession() {
    common::logInfo("TrainingSession: torn down (samples_collected=",
                    samplesCollected_.load(std::memory_order_acquire),
                    ", state=", static_cast<int>(state_), ")");
}

bool TrainingSession::addSample(const float* samples, std::size_t count) {
    if (samples == nullptr || count == 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != TrainingSessionState::Collecting || !detector_) {
        return false;
    }
    detector_->addTrainingSample(samples, count);
    // Counts calls, so target is a number of accepted blocks, not of single samples.
    samplesCollected_.fetch_add(1, std::memory_order_release);
    lastSampleAt_ = now_();
    return true;
}

// The lock is released before compute, which takes the same mutex itself.
bool TrainingSession::tryAutoCompute() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != TrainingSessionState::Collecting ||
            samplesCollected_.load(std::memory_order_acquire) < target_) {
            return false;
        }
    }
    // compute checks the state again: a session cancelled in between is not computed.
    return !compute().has_value();
}

std::optional<std::string> TrainingSession::compute() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != TrainingSessionState::Collecting) {
        return "compute: not in Collecting state";
    }
    if (!detector_) {
        state_ = TrainingSessionState::Cancelled;
        lastError_ = "compute: detector unavailable";
        return lastError_;
    }
    // Each return below replaces Computing before the lock is released, so status never returns it
    // on these paths.
    state_ = TrainingSessionState::Computing;
    if (!detector_->finishTraining()) {
        state_ = TrainingSessionState::Cancelled;
        lastError_ = "compute: insufficient_samples_or_invalid_data";
        common::logWarn("TrainingSession: finishTraining returned false");
        return lastError_;
    }
    TrainingResult result;
    result.sensitivity = detector_->getSensitivity();
    const detection::TrainingProfile& profile = detector_->getProfile();
    result.energyThreshold = profile.energyThreshold;
    result.profileBins = profile.spectrum.size();
    summarise(profile.spectrum, result);
    result_ = result;
    state_ = TrainingSessionState::Ready;
    common::logInfo("TrainingSession: compute complete (sensitivity=", result.sensitivity,
                    ", energy_threshold=", result.energyThreshold,
                    ", profile_bins=", result.profileBins, ")");
    return std::nullopt;
}

bool TrainingSession::setSensitivity(float value) {
    // Checked before locking; NaN and infinities fail isfinite, so only values within 0 to 1 reach
    // the detector.
    if (!std::isfinite(value) || value < 0.0f || value > 1.0f) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != TrainingSessionState::Ready || !detector_) {
        return false;
    }
    detector_->setSensitivity(value);
    if (result_) {
        // The result takes the value the detector reports back rather than the requested one.
        result_->sensitivity = detector_->getSensitivity();
    }
    return true;
}

TrainingSessionStatus TrainingSession::status() const {
    TrainingSessionStatus status;
    // Read before the lock, so the count may lag the state by the block being accepted.
    status.samplesCollected = samplesCollected_.load(std::memory_order_acquire);
    std::lock_guard<std::mutex> lock(mutex_);
    status.target = target_;
    status.state = state_;
    status.result = result_;
    status.lastError = lastError_;
    return status;
}

bool TrainingSession::checkTimeout(std::chrono::steady_clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Example: with the last block at 10 s, a check at 39.9 s keeps collecting, and one at 40 s
    // cancels.
    if (state_ != TrainingSessionState::Collecting || now - lastSampleAt_ < kTimeout) {
        return false;
    }
    state_ = TrainingSessionState::Cancelled;
    lastError_ = "training_timed_out_no_samples";
    common::logInfo(
        "TrainingSession: timed out (no accepted sample in 30 s); transitioned to Cancelled");
    return true;
}

void TrainingSession::cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A finalized session stays finalized; finalize itself does not check the state, so it can end
    // a cancelled one.
    if (state_ == TrainingSessionState::Finalized) {
        return;
    }
    state_ = TrainingSessionState::Cancelled;
    result_.reset();
}

void TrainingSession::finalize() {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = TrainingSessionState::Finalized;
    common::logInfo("TrainingSession: finalized");
}

detection::INoiseDetector* TrainingSession::detector() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The pointer outlives the lock, unlike the reference that saveDetector passes while holding
    // it.
    return state_ == TrainingSessionState::Cancelled ? nullptr : detector_.get();
}

std::optional<bool> TrainingSession::saveDetector(
    const std::function<bool(detection::INoiseDetector&)>& save) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty optional means no detector, which the provider answers as no_detector; a false from
    // save means persist_failed.
    if (state_ == TrainingSessionState::Cancelled || !detector_) {
        return std::nullopt;
    }
    return save(*detector_);
}

TrainingSessionState TrainingSession::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

std::uint64_t TrainingSession::target() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return target_;
}

std::optional<TrainingResult> TrainingSession::result() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return result_;
}

std::optional<std::string> TrainingSession::lastError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastError_;
}

std::uint64_t TrainingSession::samplesCollected() const {
    return samplesCollected_.load(std::memory_order_acquire);
}

}  // namespace korvel::driver
