// The spectral analyser on kissfft's real FFT, with a symmetric Hann window.
#pragma once

#include <kiss_fftr.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "detection/spectral_analyzer.h"

namespace korvel::detection {

// analyze writes into member buffers, so calls on one instance must not overlap. FFTNoiseDetector
// calls it only under its mutex.
class KissFFTAnalyzer final : public ISpectralAnalyzer {
  public:
    KissFFTAnalyzer(std::uint32_t sampleRate, std::size_t fftSize);
    KissFFTAnalyzer(const KissFFTAnalyzer&) = delete;
    KissFFTAnalyzer& operator=(const KissFFTAnalyzer&) = delete;

    SpectralResult analyze(const float* samples, std::size_t count) override;
    std::size_t getFftSize() const override { return fftSize_; }
    std::uint32_t getSampleRate() const override { return sampleRate_; }
    float getFrequencyResolution() const override { return binWidth_; }
    float binToFrequency(std::size_t bin) const override;
    std::size_t frequencyToBin(float hz) const override;

  private:
    // Lets the unique_ptr release the kissfft plan with kiss_fftr_free.
    struct ConfigDeleter {
        void operator()(kiss_fftr_cfg config) const { kiss_fftr_free(config); }
    };

    float computeEnergy(const float* samples, std::size_t count) const;
    void prepareInput(const float* samples, std::size_t count);
    float computeSpectralFlatness(const std::vector<float>& magnitudes) const;
    float computeSpectralCentroid(const std::vector<float>& magnitudes) const;

    std::uint32_t sampleRate_;
    std::size_t fftSize_;
    // sampleRate / fftSize, for example 48000 / 1024 = 46.875 Hz per bin.
    float binWidth_ = 0.0f;
    // fftSize / 2 + 1, for example 513 bins for a 1024-point FFT.
    std::size_t numBins_;
    // The windowed frame passed to kiss_fftr; it has fftSize_ entries, sized once in the
    // constructor.
    std::vector<float> fftInput_;
    std::vector<kiss_fft_cpx> fftOutput_;
    // The Hann coefficients, computed once in the constructor.
    std::vector<float> window_;
    // The kissfft plan for this size; the constructor throws if it cannot be made.
    std::unique_ptr<kiss_fftr_state, ConfigDeleter> fftConfig_;
};

}  // namespace korvel::detection
