// Synthetic test signals, computed in double precision and rounded to float once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace korvel::testing {

// amplitude × sin(2π × frequency × (first + i) / sampleRate) for i = 0 … count − 1.
std::vector<float> sine(std::size_t count, double frequency, double amplitude,
                        std::uint32_t sampleRate, std::size_t first = 0);

// Independent Gaussian samples of the given standard deviation.
std::vector<float> whiteNoise(std::size_t count, double deviation, std::mt19937& generator);

std::vector<float> constant(std::size_t count, float value);

// Mean square in double precision.
double meanSquare(std::span<const float> samples);

// The amplitude of the samples' component at the frequency (Goertzel's recurrence, 2|X(f)|/N):
// exact for a steady tone that fills whole periods of the span.
double toneAmplitude(std::span<const float> samples, double frequency, std::uint32_t sampleRate);

// The same samples multiplied by a factor.
std::vector<float> scaled(std::vector<float> samples, double factor);

}  // namespace korvel::testing
