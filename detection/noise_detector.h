// The noise detector interface: learns a spectral template of the user's sound from a series of
// blocks, stores it in the training data file and scores blocks against it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace korvel::detection {

struct TrainingProfile {
    // After training: the analyser's bin count and unit L2 norm; after a load: the file's values.
    std::vector<float> spectrum;
    // Typical block energy (linear mean square) of the trained sound.
    float energyThreshold = 0.0f;
    // Derived from the sensitivity; stored and logged, compared with nothing.
    float correlationThreshold = 0.0f;
    std::uint32_t sampleRate = 0;
    std::chrono::system_clock::time_point trainedAt{};
};

// How a block's confidence is made of its three terms.
inline constexpr float kEnergyScoreWeight = 0.35f;
inline constexpr float kStabilityWeight = 0.35f;
inline constexpr float kSpectralMatchWeight = 0.3f;

struct DetectionResult {
    float confidence = 0.0f;
    float energy = 0.0f;
    float spectralFlatness = 0.0f;
    float spectralMatch = 0.0f;
    // The confidence's other terms: the block's energy against the trained energy, and the
    // steadiness of the recent energies. All three stay 0 without a profile.
    float energyScore = 0.0f;
    float stability = 0.0f;
    bool detected = false;
};

// The operations that change the detector or read its profile file lock the detector. The
// accessors (isTraining, hasTrainingData, the sensitivity and minimum duration and getProfile)
// do not: their callers serialise them with the detector's other calls.
class INoiseDetector {
  public:
    virtual ~INoiseDetector() = default;
    virtual void startTraining() = 0;
    virtual void addTrainingSample(const float* samples, std::size_t count) = 0;
    virtual bool finishTraining() = 0;
    virtual bool isTraining() const = 0;
    virtual DetectionResult detect(const float* samples, std::size_t count) = 0;
    virtual bool saveTrainingData(const std::filesystem::path& path) = 0;
    virtual bool loadTrainingData(const std::filesystem::path& path) = 0;
    virtual bool hasTrainingData() const = 0;
    virtual void setSensitivity(float sensitivity) = 0;
    virtual float getSensitivity() const = 0;
    virtual void setMinDuration(std::int32_t milliseconds) = 0;
    virtual std::int32_t getMinDuration() const = 0;
    // Valid for the detector's life; changes when a training run or a load succeeds.
    virtual const TrainingProfile& getProfile() const = 0;
};

// Throws what the analyser throws for an unusable FFT size; never returns null.
std::unique_ptr<INoiseDetector> createFFTDetector(std::uint32_t sampleRate, std::size_t fftSize);

}  // namespace korvel::detection
