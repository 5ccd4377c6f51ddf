#include "detection/kissfft_analyzer.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <stdexcept>

#include "common/logger.h"
#include "detection/unit_interval.h"

namespace korvel::detection {

std::unique_ptr<ISpectralAnalyzer> createSpectralAnalyzer(std::uint32_t sampleRate,
                                                          std::size_t fftSize) {
    return std::make_unique<KissFFTAnalyzer>(sampleRate, fftSize);
}

KissFFTAnalyzer::KissFFTAnalyzer(std::uint32_t sampleRate, std::size_t fftSize)
    : sampleRate_(sampleRate), fftSize_(fftSize), numBins_(fftSize / 2 + 1) {
    if (!std::has_single_bit(fftSize_)) {
        throw std::invalid_argument("FFT size must be a power of 2");
    }
    // kissfft takes the length as an int; a longer one has no configuration, and refusing it
    // here spares sizing buffers of that length first.
    if (fftSize_ > static_cast<std::size_t>(INT_MAX)) {
        throw std::runtime_error("Failed to allocate KissFFT configuration");
    }
    binWidth_ = static_cast<float>(sampleRate_) / static_cast<float>(fftSize_);
    fftInput_.resize(fftSize_);
    fftOutput_.resize(numBins_);
    window_.resize(fftSize_);
    // Divided by N - 1, so the window is symmetric and zero at both ends.
    const float last = static_cast<float>(fftSize_ - 1);
    for (std::size_t i = 0; i < fftSize_; ++i) {
        window_[i] = 0.5f * (1.0f - std::cos(6.2831855f * static_cast<float>(i) / last));
    }
    fftConfig_.reset(kiss_fftr_alloc(static_cast<int>(fftSize_), 0, nullptr, nullptr));
    if (!fftConfig_) {
        throw std::runtime_error("Failed to allocate KissFFT configuration");
    }
    common::logDebug("Created KissFFT spectral analyzer: ", fftSize_, " point FFT at ", sampleRate_,
                     " Hz");
    common::logDebug("Frequency resolution: ", binWidth_, " Hz/bin, ", numBins_, " bins");
}

SpectralResult KissFFTAnalyzer::analyze(const float* samples, std::size_t count) {
    SpectralResult result;
    result.magnitudes.assign(numBins_, 0.0f);
    if (samples == nullptr || count == 0) {
        return result;
    }
    result.energy = computeEnergy(samples, count);
    prepareInput(samples, count);
    kiss_fftr(fftConfig_.get(), fftInput_.data(), fftOutput_.data());

    const float scale = 2.0f / static_cast<float>(fftSize_);
    for (std::size_t k = 0; k < numBins_; ++k) {
        const float re = fftOutput_[k].r;
        const float im = fftOutput_[k].i;
        result.magnitudes[k] = std::sqrt(re * re + im * im) * scale;
    }
    // DC and Nyquist have no mirrored twin, so they take half the one-sided scale.
    result.magnitudes[0] *= 0.5f;
    if (numBins_ > 1) {
        result.magnitudes[numBins_ - 1] *= 0.5f;
    }
    result.spectralFlatness = computeSpectralFlatness(result.magnitudes);
    result.spectralCentroid = computeSpectralCentroid(result.magnitudes);
    return result;
}

float KissFFTAnalyzer::binToFrequency(std::size_t bin) const {
    return static_cast<float>(bin) * binWidth_;
}

std::size_t KissFFTAnalyzer::frequencyToBin(float hz) const {
    // NaN counts as below the spectrum. Positions at or past the last bin (infinity included)
    // are answered before the conversion, which is undefined for values out of range.
    if (!(hz >= 0.0f)) {
        return 0;
    }
    const std::size_t lastBin = numBins_ - 1;
    const float position = hz / binWidth_ + 0.5f;
    if (!(position < static_cast<float>(lastBin))) {
        return lastBin;
    }
    return static_cast<std::size_t>(position);
}

float KissFFTAnalyzer::computeEnergy(const float* samples, std::size_t count) const {
    if (samples == nullptr || count == 0) {
        return 0.0f;
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double sample = samples[i];
        sum += sample * sample;
    }
    return static_cast<float>(sum / static_cast<double>(count));
}

// A short block is right-aligned in the frame, so it meets the falling tail of the window;
// of a long block only the last N samples are used.
void KissFFTAnalyzer::prepareInput(const float* samples, std::size_t count) {
    if (count < fftSize_) {
        const std::size_t offset = fftSize_ - count;
        std::fill_n(fftInput_.begin(), offset, 0.0f);
        for (std::size_t i = 0; i < count; ++i) {
            fftInput_[offset + i] = samples[i] * window_[offset + i];
        }
        return;
    }
    const float* frame = samples + (count - fftSize_);
    for (std::size_t i = 0; i < fftSize_; ++i) {
        fftInput_[i] = frame[i] * window_[i];
    }
}

// Geometric over arithmetic mean of the bins above DC that carry signal.
float KissFFTAnalyzer::computeSpectralFlatness(const std::vector<float>& magnitudes) const {
    if (magnitudes.empty()) {
        return 0.0f;
    }
    double logSum = 0.0;
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t k = 1; k < magnitudes.size(); ++k) {
        const float value = magnitudes[k];
        if (value > 1e-10f) {
            logSum += std::log(static_cast<double>(value));
            sum += value;
            ++count;
        }
    }
    if (count == 0 || sum < static_cast<double>(1e-10f)) {
        return 0.0f;
    }
    const double geometric = std::exp(logSum / static_cast<double>(count));
    const double arithmetic = sum / static_cast<double>(count);
    return clampToUnit(static_cast<float>(geometric / arithmetic));
}

float KissFFTAnalyzer::computeSpectralCentroid(const std::vector<float>& magnitudes) const {
    if (magnitudes.empty()) {
        return 0.0f;
    }
    float weighted = 0.0f;
    float total = 0.0f;
    for (std::size_t k = 0; k < magnitudes.size(); ++k) {
        weighted += binToFrequency(k) * magnitudes[k];
        total += magnitudes[k];
    }
    if (total < 1e-10f) {
        return 0.0f;
    }
    return weighted / total;
}

}  // namespace korvel::detection
