/*
 * Learns a spectral template of the user's sound and scores later audio blocks against it. A
 * session runs startTraining, then addTrainingSample for each block, then finishTraining;
 * loadTrainingData can supply the profile instead. detect then scores each block with a weighted
 * sum of three terms: energy against the trained energy, steadiness of the last ten energies, and
 * spectral match. Two rings of recent energies and positive flags, a spike timer and a run timer
 * decide when a detection starts and when it is reported. The public operations that change state
 * take mutex_, and all timing reads the injected clock now_.
 */
#include "detection/fft_noise_detector.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "common/logger.h"
#include "common/path_text.h"
#include "detection/training_data.h"
#include "detection/unit_interval.h"

namespace korvel::detection {

namespace {

// Size of the energy ring that computeEnergyStability averages over.
constexpr std::size_t kEnergyHistorySize = 10;
// Size of the ring of per-block positive flags that countPositiveFrames counts.
constexpr std::size_t kDetectionHistorySize = 12;
// finishTraining refuses to build a profile from fewer kept samples than this.
constexpr std::size_t kMinTrainingSamples = 5;
// Linear mean-square energy; a block at or below this level, or with NaN energy, is not kept for
// training.
constexpr float kTrainingEnergyGate = 1e-5f;
// In dB of mean square: a block with energy above 0.1 (10 * log10(0.1) = -10) starts a spike.
constexpr float kSpikeDb = -10.0f;
// How long after its start a spike still counts as recent, in milliseconds of now_ time.
constexpr std::chrono::milliseconds::rep kSpikeWindowMs = 500;
// A block whose confidence is at or above this counts as positive in the detection ring.
constexpr float kPositiveConfidence = 0.6f;

// Appends until the ring is full, then overwrites the oldest entry.
template <typename T>
void pushRing(std::vector<T>& ring, std::size_t& index, std::size_t capacity, T value) {
    // While filling, index stays 0. Once full, index points at the oldest entry. With capacity 3:
    // a, b, c gives [a,b,c] and index 0; d then gives [d,b,c] and index 1. The stored order is not
    // chronological, which is fine because readers only sum or count.
    if (ring.size() < capacity) {
        ring.push_back(value);
        return;
    }
    ring[index] = value;
    index = (index + 1) % capacity;
}

float sumOf(const std::vector<float>& values) {
    float sum = 0.0f;
    for (const float value : values) {
        sum += value;
    }
    return sum;
}

float meanOf(const std::vector<float>& values) {
    // An empty vector gives 0/0, which is NaN. Callers pass at least five training values or at
    // least three history energies.
    return sumOf(values) / static_cast<float>(values.size());
}

// Population standard deviation.
float computeStdDev(const std::vector<float>& values, float mean) {
    if (values.empty()) {
        return 0.0f;
    }
    float squares = 0.0f;
    for (const float value : values) {
        const float deviation = value - mean;
        squares += deviation * deviation;
    }
    // Divides by n, not n - 1.
    return std::sqrt(squares / static_cast<float>(values.size()));
}

void normalizeSpectrum(std::vector<float>& spectrum) {
    float squares = 0.0f;
    for (const float value : spectrum) {
        squares += value * value;
    }
    const float norm = std::sqrt(squares);
    // An all-zero or near-silent spectrum is left unscaled instead of being divided by a zero
    // norm.
    if (norm > 1e-10f) {
        for (float& value : spectrum) {
            value /= norm;
        }
    }
}

// Natural logarithms of the first m values, offset so that a zero has one; returns their mean.
float fillLogs(const std::vector<float>& values, std::size_t m, std::vector<float>& logs) {
    logs.resize(m);
    float sum = 0.0f;
    for (std::size_t i = 0; i < m; ++i) {
        // The offset turns log(0) into about -23.03 instead of minus infinity. The caller must
        // pass m of at least 1, with values holding at least m entries.
        logs[i] = std::log(values[i] + 1e-10f);
        sum += logs[i];
    }
    return sum / static_cast<float>(m);
}

}  // namespace

std::unique_ptr<INoiseDetector> createFFTDetector(std::uint32_t sampleRate, std::size_t fftSize) {
    // Uses the default steady clock.
    return std::make_unique<FFTNoiseDetector>(sampleRate, fftSize);
}

FFTNoiseDetector::FFTNoiseDetector(std::uint32_t sampleRate, std::size_t fftSize,
                                   SteadyClockNow now)
    : sampleRate_(sampleRate),
      fftSize_(fftSize),
      analyzer_(createSpectralAnalyzer(sampleRate, fftSize)),
      now_(std::move(now)) {
    energyHistory_.reserve(kEnergyHistorySize);
    detectionHistory_.reserve(kDetectionHistorySize);
    // fftSize/2 + 1 is the analyser's bin count, so scoring a full spectrum does not grow this
    // buffer.
    blockLogs_.reserve(fftSize_ / 2 + 1);
    common::logDebug("Created FFT noise detector: ", fftSize_, " point FFT at ", sampleRate_,
                     " Hz");
}

void FFTNoiseDetector::startTraining() {
    // Discards the samples of any earlier run, but keeps the current profile. detect does not
    // check training_, so it keeps scoring against the old template until a finishTraining
    // succeeds.
    std::lock_guard<std::mutex> lock(mutex_);
    training_ = true;
    trainingSpectra_.clear();
    trainingEnergies_.clear();
    trainingFlatness_.clear();
    common::logInfo("Started noise detection training");
}

void FFTNoiseDetector::addTrainingSample(const float* samples, std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Samples arriving outside a training run are ignored silently.
    if (!training_ || samples == nullptr || count == 0) {
        return;
    }
    SpectralResult spectrum = analyzer_->analyze(samples, count);
    // The comparison is negated so that a NaN energy is rejected along with a quiet block.
    if (!(spectrum.energy > kTrainingEnergyGate)) {
        common::logDebug("Rejected training sample (no signal): energy=", spectrum.energy);
        return;
    }
    // The magnitudes are moved out, so the spectrum is not copied.
    trainingSpectra_.push_back(std::move(spectrum.magnitudes));
    trainingEnergies_.push_back(spectrum.energy);
    trainingFlatness_.push_back(spectrum.spectralFlatness);
    common::logDebug("Added training sample: energy=", spectrum.energy,
                     ", flatness=", spectrum.spectralFlatness);
}

bool FFTNoiseDetector::finishTraining() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!training_) {
        return false;
    }
    // The run ends even when the checks below fail. In that case the old profile stays, and the
    // rejected samples remain until the next startTraining clears them.
    training_ = false;
    const std::size_t n = trainingSpectra_.size();
    if (n == 0) {
        common::logError("No valid training samples collected");
        return false;
    }
    if (n < kMinTrainingSamples) {
        common::logError("Not enough training samples: ", n, " < ", kMinTrainingSamples);
        return false;
    }
    std::vector<float> spectrum = meanTrainingSpectrum();
    // Scaling to unit L2 norm leaves the template's shape and drops its level. Both similarity
    // measures ignore overall scale anyway.
    normalizeSpectrum(spectrum);
    profile_.spectrum = std::move(spectrum);
    // The template changed, so the cached centred log spectrum must be rebuilt on the next detect.
    referenceLogsValid_ = false;

    const float energyMean = meanOf(trainingEnergies_);
    const float energyStdDev = computeStdDev(trainingEnergies_, energyMean);
    // The floor keeps the ratio in computeEnergyScore finite.
    profile_.energyThreshold = std::max(1e-6f, energyMean);
    energyMinThreshold_ =
        *std::min_element(trainingEnergies_.begin(), trainingEnergies_.end()) * 0.3f;
    energyCvThreshold_ = energyStdDev / energyMean;
    flatnessThreshold_ = meanOf(trainingFlatness_);
    // At the default sensitivity 0.7 this is 0.4 + 0.3 * 0.3 = 0.49.
    profile_.correlationThreshold = 0.4f + (1.0f - sensitivity_) * 0.3f;
    common::logInfo("  Energy min threshold: ", energyMinThreshold_);
    common::logInfo("  Energy CV threshold: ", energyCvThreshold_);

    profile_.sampleRate = sampleRate_;
    // Wall-clock time is stored for the file's timestamp. The steady clock now_ is used only for
    // durations.
    profile_.trainedAt = std::chrono::system_clock::now();
    hasProfile_ = true;
    common::logInfo("Training complete: ", n, " samples");
    common::logInfo("  Energy threshold: ", profile_.energyThreshold);
    common::logInfo("  Correlation threshold: ", profile_.correlationThreshold);
    common::logInfo("  Flatness threshold: ", flatnessThreshold_);

    // The per-sample data is dropped once the profile holds its summary.
    trainingSpectra_.clear();
    trainingEnergies_.clear();
    trainingFlatness_.clear();
    return true;
}

// The per-bin mean of the kept spectra, as long as the first of them.
std::vector<float> FFTNoiseDetector::meanTrainingSpectrum() const {
    // Requires at least one kept spectrum, which finishTraining guarantees. Bins past the first
    // spectrum's length are ignored. A shorter spectrum adds nothing to its missing bins but still
    // counts in the divisor.
    std::vector<float> mean(trainingSpectra_.front().size(), 0.0f);
    for (const auto& spectrum : trainingSpectra_) {
        const std::size_t bins = std::min(mean.size(), spectrum.size());
        for (std::size_t k = 0; k < bins; ++k) {
            mean[k] += spectrum[k];
        }
    }
    const float count = static_cast<float>(trainingSpectra_.size());
    for (float& value : mean) {
        value /= count;
    }
    return mean;
}

void FFTNoiseDetector::setSensitivity(float sensitivity) {
    sensitivity_ = clampToUnit(sensitivity);
    if (hasProfile_) {
        // This only takes effect once a profile exists. At 0.7 it gives 0.3 + 0.3 * 0.5 = 0.45;
        // without a profile, the next finishTraining sets the value with its own formula.
        profile_.correlationThreshold = 0.3f + (1.0f - sensitivity_) * 0.5f;
    }
}

void FFTNoiseDetector::setMinDuration(std::int32_t milliseconds) {
    // A negative value becomes 0. With 0, the first block of a detection run is already reported
    // as detected.
    minDurationMs_ = std::max<std::int32_t>(0, milliseconds);
    common::logDebug("Set minimum detection duration to ", minDurationMs_, " ms");
}

DetectionResult FFTNoiseDetector::detect(const float* samples, std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    DetectionResult result;
    if (samples == nullptr || count == 0) {
        // An empty block counts as not detected, which ends any running detection. The histories
        // and the spike state are left as they were.
        updateContinuousDetection(false);
        return result;
    }
    const SpectralResult spectrum = analyzer_->analyze(samples, count);
    result.energy = spectrum.energy;
    result.spectralFlatness = spectrum.spectralFlatness;
    // Without a profile only energy and flatness are filled in, and no history or timer advances.
    if (!hasProfile_) {
        return result;
    }
    // For example, energy 0.2 gives about -6.99 dB, which is loud enough for a spike. A silent
    // block is pinned at -60 dB instead of taking the log of zero.
    const float energyDb = spectrum.energy > 1e-10f ? 10.0f * std::log10(spectrum.energy) : -60.0f;
    pushEnergyHistory(spectrum.energy);
    const bool spikeRecent = updateSpike(energyDb);
    result.stability = computeEnergyStability();
    result.energyScore = computeEnergyScore(spectrum.energy);
    const float correlation = computeSpectralCorrelation(spectrum.magnitudes, profile_.spectrum);
    const float similarity = computeLogSpectralSimilarity(spectrum.magnitudes, profile_.spectrum);
    // The geometric mean means a zero in either measure zeroes the match. Correlation 0.81 and
    // similarity 0.64 give sqrt(0.5184) = 0.72.
    result.spectralMatch = std::sqrt(correlation * similarity);
    // The weights sum to 1. For example, energyScore 1, stability 0.8 and match 0.72 give 0.35 +
    // 0.28 + 0.216 = 0.846.
    result.confidence = kEnergyScoreWeight * result.energyScore +
                        kStabilityWeight * result.stability +
                        kSpectralMatchWeight * result.spectralMatch;

    pushDetectionHistory(result.confidence >= kPositiveConfidence);
    const int positives = countPositiveFrames();
    // A new detection needs a recent spike; a running one is held by fewer positive blocks.
    const bool detectedNow = detecting_ ? positives >= 2 : (spikeRecent && positives >= 4);
    // detectedNow must hold on every block from the run's first until minDurationMs_ has passed.
    // Only then is detected reported.
    result.detected = updateContinuousDetection(detectedNow);
    return result;
}

void FFTNoiseDetector::pushEnergyHistory(float energy) {
    pushRing(energyHistory_, energyHistoryIndex_, kEnergyHistorySize, energy);
}

void FFTNoiseDetector::pushDetectionHistory(bool positive) {
    pushRing(detectionHistory_, detectionHistoryIndex_, kDetectionHistorySize, positive);
}

// Starts a spike on a loud block and reports whether the current one began within the window.
// While a detection runs an old spike stays active, so that it expires only once that ends.
bool FFTNoiseDetector::updateSpike(float energyDb) {
    // A spike starts only when none is active, so a louder block during a spike does not restart
    // its timer.
    if (energyDb > kSpikeDb && !spikeActive_) {
        spikeActive_ = true;
        spikeStart_ = now_();
        common::logDebug("SPIKE detected! Energy: ", energyDb, " dB");
    }
    if (!spikeActive_) {
        return false;
    }
    // Once the window has passed this returns false, even while a running detection keeps the
    // spike active and blocks a new one from starting.
    const bool recent = millisecondsSince(spikeStart_) < kSpikeWindowMs;
    if (!recent && !detecting_) {
        spikeActive_ = false;
        common::logDebug("Spike expired");
    }
    return recent;
}

// Rises towards 1 up to the trained energy, drops to 0.84 there and climbs to 1 at five times
// it; outside 0.3 to 5 times the trained energy (or for a ratio that is not a number) it is 0.
float FFTNoiseDetector::computeEnergyScore(float energy) const {
    // The test is negated so that a NaN threshold also scores 0.
    if (!(profile_.energyThreshold > 1e-10f)) {
        return 0.0f;
    }
    const float ratio = energy / profile_.energyThreshold;
    if (ratio >= 0.3f && ratio < 1.0f) {
        // Ratio 0.65 gives (0.65 - 0.3) / 0.7 = 0.5.
        return (ratio - 0.3f) / 0.7f;
    }
    if (ratio >= 1.0f && ratio <= 5.0f) {
        // Ratio 1 gives 0.84, ratio 4 gives 0.96, and ratio 5 gives exactly 1.
        return std::min(1.0f, 0.8f + ratio * 0.04f);
    }
    return 0.0f;
}

float FFTNoiseDetector::computeEnergyStability() const {
    if (energyHistory_.size() < 3) {
        // Fewer than three energies give a neutral 0.5.
        return 0.5f;
    }
    const float mean = meanOf(energyHistory_);
    if (mean < 1e-10f) {
        return 0.0f;
    }
    // This is one minus the coefficient of variation. A mean of 0.1 with a deviation of 0.02 gives
    // 0.8; a deviation at or above the mean gives 0.
    return std::max(0.0f, 1.0f - computeStdDev(energyHistory_, mean) / mean);
}

// Pearson correlation over the common bins, negative values floored at 0.
float FFTNoiseDetector::computeSpectralCorrelation(const std::vector<float>& block,
                                                   const std::vector<float>& reference) const {
    if (block.empty() || reference.empty()) {
        return 0.0f;
    }
    // Only the bins the two spectra share are compared, so a template of a different length still
    // scores.
    const std::size_t m = std::min(block.size(), reference.size());
    float sumBlock = 0.0f;
    float sumReference = 0.0f;
    for (std::size_t i = 0; i < m; ++i) {
        sumBlock += block[i];
        sumReference += reference[i];
    }
    const float meanBlock = sumBlock / static_cast<float>(m);
    const float meanReference = sumReference / static_cast<float>(m);
    float covariance = 0.0f;
    float varianceBlock = 0.0f;
    float varianceReference = 0.0f;
    for (std::size_t i = 0; i < m; ++i) {
        const float a = block[i] - meanBlock;
        const float b = reference[i] - meanReference;
        covariance += a * b;
        varianceBlock += a * a;
        varianceReference += b * b;
    }
    const float denominator = std::sqrt(varianceBlock * varianceReference);
    // A spectrum with equal values in every bin has no variance, so it correlates with nothing.
    if (denominator < 1e-10f) {
        return 0.0f;
    }
    return std::max(0.0f, covariance / denominator);
}

// Compares the shapes of the two log spectra: centring each removes any overall scale.
float FFTNoiseDetector::computeLogSpectralSimilarity(const std::vector<float>& block,
                                                     const std::vector<float>& reference) {
    if (block.empty() || reference.empty()) {
        // Returns 1 where the correlation returns 0, so for empty input the match still comes out
        // as 0.
        return 1.0f;
    }
    const std::size_t m = std::min(block.size(), reference.size());
    const std::vector<float>& referenceLogs = centredReferenceLogs(reference, m);
    const float mean = fillLogs(block, m, blockLogs_);
    float squares = 0.0f;
    for (std::size_t i = 0; i < m; ++i) {
        // The block's centred log minus the template's centred log, bin by bin.
        const float d = (blockLogs_[i] - mean) - referenceLogs[i];
        squares += d * d;
    }
    const float msd = squares / static_cast<float>(m);
    // A spectrum with infinite, NaN or (in a loaded template) negative values resembles
    // nothing; without this its NaN would run through the match into the confidence.
    if (std::isnan(msd)) {
        return 0.0f;
    }
    // Identical shapes give 1. A mean squared difference of 2 gives e^-1, about 0.37.
    return std::exp(-msd / 2.0f);
}

// The template's side of the similarity depends on the template alone, so it is computed once
// per template (and bin count) instead of once per block; the values are the same floats.
const std::vector<float>& FFTNoiseDetector::centredReferenceLogs(
    const std::vector<float>& reference, std::size_t m) {
    // The cache is reused only while the flag holds and the bin count matches. finishTraining and
    // loadTrainingData clear the flag.
    if (referenceLogsValid_ && referenceLogs_.size() == m) {
        return referenceLogs_;
    }
    const float mean = fillLogs(reference, m, referenceLogs_);
    for (float& value : referenceLogs_) {
        value -= mean;
    }
    referenceLogsValid_ = true;
    return referenceLogs_;
}

int FFTNoiseDetector::countPositiveFrames() const {
    // Counts every stored flag, up to twelve once the ring is full.
    return static_cast<int>(std::count(detectionHistory_.begin(), detectionHistory_.end(), true));
}

bool FFTNoiseDetector::updateContinuousDetection(bool frameDetected) {
    // Reads the clock on every call, whether or not the block was detected.
    const auto now = now_();
    if (frameDetected) {
        if (!detecting_) {
            detecting_ = true;
            detectionStart_ = now;
            common::logDebug("Detection started");
        }
        // The time is measured from the run's first detected block. With the default 300 ms,
        // earlier blocks return false even though detecting_ is already set.
        return std::chrono::duration_cast<std::chrono::milliseconds>(now - detectionStart_)
                   .count() >= minDurationMs_;
    }
    if (detecting_) {
        detecting_ = false;
        common::logDebug("Detection lost");
    }
    return false;
}

std::chrono::milliseconds::rep FFTNoiseDetector::millisecondsSince(
    std::chrono::steady_clock::time_point start) const {
    // Uses the injected clock, so spike and run timing follow now_.
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_() - start).count();
}

bool FFTNoiseDetector::saveTrainingData(const std::filesystem::path& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!hasProfile_) {
        common::logError("No training data to save");
        return false;
    }
    TrainingDataHeader header;
    header.sampleRate = profile_.sampleRate;
    // The size is narrowed to 32 bits for the file header.
    header.fftSize = static_cast<std::uint32_t>(fftSize_);
    header.energyThreshold = profile_.energyThreshold;
    header.correlationThreshold = profile_.correlationThreshold;
    header.flatnessThreshold = flatnessThreshold_;
    header.timestamp = toTrainingTimestamp(profile_.trainedAt);
    return writeTrainingDataFile(path, header, profile_.spectrum);
}

bool FFTNoiseDetector::loadTrainingData(const std::filesystem::path& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    // If the read fails, the current profile is left untouched.
    std::optional<TrainingData> data = readTrainingDataFile(path);
    if (!data) {
        return false;
    }
    // The file's sample rate and bin count are taken as they are. Scoring compares only the bins
    // the block and template share.
    profile_.spectrum = std::move(data->values);
    referenceLogsValid_ = false;
    profile_.sampleRate = data->header.sampleRate;
    profile_.energyThreshold = data->header.energyThreshold;
    profile_.correlationThreshold = data->header.correlationThreshold;
    flatnessThreshold_ = data->header.flatnessThreshold;
    profile_.trainedAt = fromTrainingTimestamp(data->header.timestamp);
    hasProfile_ = true;
    common::logInfo("Loaded training data from: ", common::pathText(path));
    common::logInfo("  Sample rate: ", profile_.sampleRate, " Hz");
    common::logInfo("  Profile size: ", profile_.spectrum.size(), " bins");
    common::logInfo("  Energy threshold: ", profile_.energyThreshold);
    common::logInfo("  Correlation threshold: ", profile_.correlationThreshold);
    return true;
}

}  // namespace korvel::detection
