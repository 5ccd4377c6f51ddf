// The spectral analyser: one block of mono float samples in, its magnitude spectrum and three
// summary values out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace korvel::detection {

struct SpectralResult {
    // One linear magnitude per bin; a sine of amplitude A centred on a bin reads about A / 2.
    std::vector<float> magnitudes;
    // Left empty; nothing reads it.
    std::vector<float> reserved;
    // 1 for a flat spectrum, near 0 for a tonal one.
    float spectralFlatness = 0.0f;
    // Hz.
    float spectralCentroid = 0.0f;
    // Mean square of the input samples (linear, not dB).
    float energy = 0.0f;
};

// An analyser keeps scratch buffers, so one instance serves one thread at a time.
class ISpectralAnalyzer {
  public:
    virtual ~ISpectralAnalyzer() = default;
    virtual SpectralResult analyze(const float* samples, std::size_t count) = 0;
    virtual std::size_t getFftSize() const = 0;
    virtual std::uint32_t getSampleRate() const = 0;
    virtual float getFrequencyResolution() const = 0;
    virtual float binToFrequency(std::size_t bin) const = 0;
    virtual std::size_t frequencyToBin(float hz) const = 0;
};

// Throws std::invalid_argument when fftSize is not a power of two and std::runtime_error when
// no FFT can be set up for it; never returns null.
std::unique_ptr<ISpectralAnalyzer> createSpectralAnalyzer(std::uint32_t sampleRate,
                                                          std::size_t fftSize);

}  // namespace korvel::detection
