/*
 * Synthesizes test signals (sines, Gaussian noise, constant runs, scaled copies) and measures them
 * (mean square, and the amplitude at one frequency by Goertzel's recurrence). The functions share
 * no state: each computes in double and rounds every stored sample to float once. Noise draws from
 * a generator the caller owns, so a seeded generator repeats the same samples.
 */
#include "tests/support/audio/signals.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace korvel::testing {

std::vector<float> sine(std::size_t count, double frequency, double amplitude,
                        std::uint32_t sampleRate, std::size_t first) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The phase comes from the absolute index first + i, so a tone built in pieces, each
        // starting where the last ended, has no phase jump; 800 Hz at 48000 Hz repeats every 60
        // samples.
        const double t = static_cast<double>(first + i) / sampleRate;
        samples[i] =
            static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * t));
    }
    return samples;
}

std::vector<float> whiteNoise(std::size_t count, double deviation, std::mt19937& generator) {
    std::normal_distribution<double> normal(0.0, deviation);
    std::vector<float> samples(count);
    for (float& sample : samples) {
        sample = static_cast<float>(normal(generator));
    }
    return samples;
}

std::vector<float> constant(std::size_t count, float value) {
    return std::vector<float>(count, value);
}

double meanSquare(std::span<const float> samples) {
    double sum = 0.0;
    for (const float sample : samples) {
        sum += static_cast<double>(sample) * sample;
    }
    // An empty span gives 0 instead of a division by zero.
    return samples.empty() ? 0.0 : sum / static_cast<double>(samples.size());
}

double toneAmplitude(std::span<const float> samples, double frequency, std::uint32_t sampleRate) {
    if (samples.empty()) {
        return 0.0;
    }
    // The recurrence coefficient 2cos(2πf/fs); for 800 Hz at 48 kHz it is 2cos(π/30), about 1.989.
    const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / sampleRate);
    double previous = 0.0;
    double beforePrevious = 0.0;
    for (const float sample : samples) {
        // Goertzel's step s[n] = x[n] + c·s[n−1] − s[n−2], kept in double across the whole span.
        const double current = sample + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    // |X(f)|² from the last two states; rounding can make it slightly negative, hence the max
    // before the root. A sine of amplitude A over whole periods gives |X| = A·N/2, so 2|X|/N
    // returns A.
    const double power = previous * previous + beforePrevious * beforePrevious -
                         coefficient * previous * beforePrevious;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(samples.size());
}

std::vector<float> scaled(std::vector<float> samples, double factor) {
    for (float& sample : samples) {
        sample = static_cast<float>(sample * factor);
    }
    return samples;
}

}  // namespace korvel::testing
