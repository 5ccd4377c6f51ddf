// The FFT noise detector: trains a template from the mean spectrum of the user's sound and
// scores each block on its energy, the steadiness of recent energies and its spectral match.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "detection/noise_detector.h"
#include "detection/spectral_analyzer.h"
#include "detection/steady_clock_now.h"

namespace korvel::detection {

// mutex_ guards training, detection and file operations. The inline accessors read members without
// taking it.
class FFTNoiseDetector final : public INoiseDetector {
  public:
    // now supplies the steady-clock time used for spike and run timing, and defaults to
    // steadyClockNow.
    FFTNoiseDetector(std::uint32_t sampleRate, std::size_t fftSize,
                     SteadyClockNow now = steadyClockNow);
    FFTNoiseDetector(const FFTNoiseDetector&) = delete;
    FFTNoiseDetector& operator=(const FFTNoiseDetector&) = delete;

    void startTraining() override;
    void addTrainingSample(const float* samples, std::size_t count) override;
    bool finishTraining() override;
    bool isTraining() const override { return training_; }
    DetectionResult detect(const float* samples, std::size_t count) override;
    bool saveTrainingData(const std::filesystem::path& path) override;
    bool loadTrainingData(const std::filesystem::path& path) override;
    bool hasTrainingData() const override { return hasProfile_; }
    void setSensitivity(float sensitivity) override;
    float getSensitivity() const override { return sensitivity_; }
    void setMinDuration(std::int32_t milliseconds) override;
    std::int32_t getMinDuration() const override { return minDurationMs_; }
    const TrainingProfile& getProfile() const override { return profile_; }

  private:
    std::vector<float> meanTrainingSpectrum() const;
    void pushEnergyHistory(float energy);
    void pushDetectionHistory(bool positive);
    bool updateSpike(float energyDb);
    float computeEnergyScore(float energy) const;
    float computeEnergyStability() const;
    float computeSpectralCorrelation(const std::vector<float>& block,
                                     const std::vector<float>& reference) const;
    float computeLogSpectralSimilarity(const std::vector<float>& block,
                                       const std::vector<float>& reference);
    const std::vector<float>& centredReferenceLogs(const std::vector<float>& reference,
                                                   std::size_t m);
    int countPositiveFrames() const;
    bool updateContinuousDetection(bool frameDetected);
    std::chrono::milliseconds::rep millisecondsSince(
        std::chrono::steady_clock::time_point start) const;

    std::uint32_t sampleRate_;
    std::size_t fftSize_;
    // Sets the correlation threshold; clamped by setSensitivity.
    float sensitivity_ = 0.7f;
    // How long a detection run must last before detect reports it.
    std::int32_t minDurationMs_ = 300;
    std::unique_ptr<ISpectralAnalyzer> analyzer_;
    // Set by startTraining and cleared by the first finishTraining after it, whether or not that
    // call succeeds.
    bool training_ = false;
    // Samples from the current training run, in parallel order with the energies and flatness
    // values.
    std::vector<std::vector<float>> trainingSpectra_;
    std::vector<float> trainingEnergies_;
    std::vector<float> trainingFlatness_;
    TrainingProfile profile_;
    // Stays at 0.3 until a training run or a load replaces it. It is written into saved files.
    float flatnessThreshold_ = 0.3f;
    float energyMinThreshold_ = 0.0f;
    float energyCvThreshold_ = 0.5f;
    bool hasProfile_ = false;
    // The time of the first detected block of the current run.
    std::chrono::steady_clock::time_point detectionStart_{};
    // While set, two positive flags are enough to keep a run going, and a new spike cannot start.
    bool detecting_ = false;
    bool spikeActive_ = false;
    // Set when the spike began; updateSpike compares it against kSpikeWindowMs.
    std::chrono::steady_clock::time_point spikeStart_{};
    std::vector<float> energyHistory_;
    // Once the ring is full, this points at the oldest entry; it stays 0 while the ring fills.
    std::size_t energyHistoryIndex_ = 0;
    std::vector<bool> detectionHistory_;
    // Same role as energyHistoryIndex_, for the ring of positive flags.
    std::size_t detectionHistoryIndex_ = 0;
    // Scratch for the block's log spectrum, kept so that scoring does not allocate per block.
    std::vector<float> blockLogs_;
    // The template's centred log spectrum, valid until the template changes.
    std::vector<float> referenceLogs_;
    // Cleared whenever profile_.spectrum is replaced.
    bool referenceLogsValid_ = false;
    SteadyClockNow now_;
    std::mutex mutex_;
};

}  // namespace korvel::detection
