/*
 * Builds the mono 48 kHz sounds of the end-to-end tests and finds them again in a capture.
 * sessionSound joins otherSounds and trainedSound into one buffer and records where each tone
 * begins; appearanceOnsets turns those indices, offset by where the session starts in the capture,
 * into the times the collector received them. One caller-owned generator drives the hiss and
 * clicks, so a seeded generator repeats a session.
 */
#include "tests/support/driver_sounds.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/signals.h"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;

void append(std::vector<float>& to, const std::vector<float>& samples) {
    to.insert(to.end(), samples.begin(), samples.end());
}

}  // namespace

std::size_t samplesOf(std::chrono::milliseconds duration) {
    // Multiplying before dividing keeps whole milliseconds exact: 600 ms gives 28800 samples, 300
    // ms gives 14400.
    return static_cast<std::size_t>(duration.count()) * kSoundRate / 1000;
}

std::vector<float> trainedSound(std::chrono::milliseconds duration) {
    // A sine's peak is its RMS times √2, so 0.1 RMS becomes a peak of about 0.1414.
    return sine(samplesOf(duration), kTrainedFrequency, kTrainedRms * std::sqrt(2.0), kSoundRate);
}

std::vector<float> otherSounds(std::chrono::milliseconds duration, std::mt19937& random) {
    std::vector<float> samples =
        sine(samplesOf(duration), 300.0, 0.01 * std::sqrt(2.0), kSoundRate);
    const std::vector<float> hiss = whiteNoise(samples.size(), 0.01, random);
    std::normal_distribution<double> click(0.0, 0.5);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // A click starts every 14400 samples and lasts 240 samples (5 ms); each sample is Gaussian
        // with deviation 0.5 under an envelope falling by e every 48 samples, about 0.37 at sample
        // 48.
        const std::size_t sinceClick = i % samplesOf(300ms);
        const double burst = sinceClick < 240
                                 ? click(random) * std::exp(-static_cast<double>(sinceClick) / 48.0)
                                 : 0.0;
        samples[i] += hiss[i] + static_cast<float>(burst);
    }
    return samples;
}

SessionSound sessionSound(std::size_t appearances, std::mt19937& random) {
    SessionSound session;
    session.samples = otherSounds(800ms, random);
    for (std::size_t i = 0; i < appearances; ++i) {
        // Recorded before the tone is appended, so it is the tone's first sample: 38400 for the
        // first, then 38400 + 28800 + 72000 = 139200 for the second.
        session.appearances.push_back(session.samples.size());
        append(session.samples, trainedSound(kAppearanceDuration));
        append(session.samples, otherSounds(1500ms, random));
    }
    return session;
}

std::vector<std::chrono::steady_clock::time_point> appearanceOnsets(const SessionSound& session,
                                                                    const CaptureCollector& heard,
                                                                    std::size_t start) {
    std::vector<std::chrono::steady_clock::time_point> onsets;
    for (const std::size_t appearance : session.appearances) {
        // start + appearance turns a session index into an index among the collector's samples.
        if (const auto at = heard.receivedAt(start + appearance)) {
            onsets.push_back(*at);
        } else {
            ADD_FAILURE() << "the capture never received the appearance at sample " << appearance;
        }
    }
    return onsets;
}

}  // namespace korvel::testing
