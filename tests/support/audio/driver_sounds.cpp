/*
 * Generates test sounds at a given rate: a steady tone and a six-harmonic 120 Hz hum, both at the
 * trained RMS, and a background of a quiet 300 Hz tone, noise and decaying clicks. sessionSound
 * alternates that background with appearances of a trained sound and records where each appearance
 * starts. appearanceOnsets maps those offsets to the times the collector received them. packetsOf
 * cuts a sound into packets of cycling sizes.
 */
#include "tests/support/audio/driver_sounds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "tests/support/audio/signals.h"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;

void append(std::vector<float>& to, const std::vector<float>& samples) {
    to.insert(to.end(), samples.begin(), samples.end());
}

}  // namespace

std::size_t samplesOf(std::chrono::milliseconds duration, std::uint32_t rate) {
    // Multiplies before dividing, so 250 ms at 48000 Hz gives 12000 samples, and 1 ms at 44100 Hz
    // truncates to 44.
    return static_cast<std::size_t>(duration.count()) * rate / 1000;
}

std::vector<float> trainedSound(std::chrono::milliseconds duration, std::uint32_t rate) {
    // A sine whose peak is the RMS times the square root of 2 has exactly the trained RMS.
    return sine(samplesOf(duration, rate), kTrainedFrequency, kTrainedRms * std::sqrt(2.0), rate);
}

std::vector<float> trainedHum(std::chrono::milliseconds duration, std::uint32_t rate) {
    constexpr int kHarmonics = 6;
    // Overtone h at 1/h of the fundamental's amplitude; together they make the trained RMS.
    double power = 0.0;
    for (int h = 1; h <= kHarmonics; ++h) {
        // Sums 1/h² for h from 1 to 6, about 1.4914; the hum's mean square is amplitude² times
        // power over 2, so this amplitude yields the trained RMS.
        power += 1.0 / (h * h);
    }
    const double amplitude = kTrainedRms * std::sqrt(2.0 / power);
    std::vector<float> hum(samplesOf(duration, rate));
    for (std::size_t i = 0; i < hum.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        double value = 0.0;
        for (int h = 1; h <= kHarmonics; ++h) {
            // Harmonic h sits at 120·h Hz, up to 720 Hz, with a peak of amplitude/h.
            value += amplitude / h * std::sin(2.0 * std::numbers::pi * 120.0 * h * t);
        }
        hum[i] = static_cast<float>(value);
    }
    return hum;
}

std::vector<float> otherSounds(std::chrono::milliseconds duration, std::mt19937& random,
                               std::uint32_t rate) {
    std::vector<float> samples =
        sine(samplesOf(duration, rate), 300.0, 0.01 * std::sqrt(2.0), rate);
    const std::vector<float> hiss = whiteNoise(samples.size(), 0.01, random);
    std::normal_distribution<double> click(0.0, 0.5);
    // A click lasts 5 ms and fades with a time constant of 1 ms.
    const std::size_t clickLength = samplesOf(5ms, rate);
    const double fade = static_cast<double>(samplesOf(1ms, rate));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Clicks repeat every 300 ms; at 48000 Hz each covers the first 240 samples of a
        // 14400-sample cycle and falls by a factor of e every 48 samples.
        const std::size_t sinceClick = i % samplesOf(300ms, rate);
        // The random generator is drawn from only inside a click, after the noise, so the same
        // generator state reproduces the same sound.
        const double burst = sinceClick < clickLength
                                 ? click(random) * std::exp(-static_cast<double>(sinceClick) / fade)
                                 : 0.0;
        samples[i] += hiss[i] + static_cast<float>(burst);
    }
    return samples;
}

SessionSound sessionSound(std::size_t appearances, std::mt19937& random, std::uint32_t rate,
                          SoundMaker trained) {
    SessionSound session;
    // 800 ms of background comes first, so at 48000 Hz the first appearance is recorded at sample
    // 38400; each appearance is followed by 1500 ms of background.
    session.samples = otherSounds(800ms, random, rate);
    for (std::size_t i = 0; i < appearances; ++i) {
        session.appearances.push_back(session.samples.size());
        append(session.samples, trained(kAppearanceDuration, rate));
        append(session.samples, otherSounds(1500ms, random, rate));
    }
    return session;
}

std::vector<std::chrono::steady_clock::time_point> appearanceOnsets(const SessionSound& session,
                                                                    const CaptureCollector& heard,
                                                                    std::size_t start) {
    std::vector<std::chrono::steady_clock::time_point> onsets;
    for (const std::size_t appearance : session.appearances) {
        // start is the collector's index where the session began, so start plus the offset is the
        // appearance's first captured sample. A miss is a non-fatal failure and is left out, so
        // fewer onsets than appearances can return.
        if (const auto at = heard.receivedAt(start + appearance)) {
            onsets.push_back(*at);
        } else {
            ADD_FAILURE() << "the capture never received the appearance at sample " << appearance;
        }
    }
    return onsets;
}

std::vector<std::vector<float>> packetsOf(const std::vector<float>& sound,
                                          const std::vector<std::size_t>& sizes) {
    std::vector<std::vector<float>> packets;
    for (std::size_t at = 0, i = 0; at < sound.size(); ++i) {
        // Sizes cycle and the last packet is cut to what remains: 1000 samples with sizes {300,
        // 500} give 300, 500 and 200.
        const std::size_t size = std::min(sizes[i % sizes.size()], sound.size() - at);
        packets.emplace_back(sound.begin() + static_cast<long>(at),
                             sound.begin() + static_cast<long>(at + size));
        at += size;
    }
    return packets;
}

}  // namespace korvel::testing
