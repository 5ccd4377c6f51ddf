// The recorded sounds of the driver's end-to-end tests, mono at 48 kHz: the sound the user
// trains, and other sounds, which must not press the button.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "tests/support/capture_collector.h"

namespace korvel::testing {

inline constexpr std::uint32_t kSoundRate = 48000;
inline constexpr double kTrainedFrequency = 800.0;
inline constexpr double kTrainedRms = 0.1;  // -20 dBFS

std::size_t samplesOf(std::chrono::milliseconds duration);

// The trained sound: a steady 800 Hz tone at -20 dBFS.
std::vector<float> trainedSound(std::chrono::milliseconds duration);

// Other sounds, well below the trained loudness or too short to hold: a low hum, a hiss and
// clicks at the trained loudness every 300 ms.
std::vector<float> otherSounds(std::chrono::milliseconds duration, std::mt19937& random);

inline constexpr std::chrono::milliseconds kAppearanceDuration{600};

// A session of use: 800 ms of other sounds, then each appearance of the trained sound
// (kAppearanceDuration) followed by 1500 ms of other sounds, well past the cooldown.
struct SessionSound {
    std::vector<float> samples;
    std::vector<std::size_t> appearances;  // the index of each appearance's first sample
};
SessionSound sessionSound(std::size_t appearances, std::mt19937& random);

// When a capture of the endpoint that played the session received each appearance's first
// sample, on the steady clock; `start` is the index of the session's first sample among the
// samples the collector received. A test failure, and no time, for a sample it never received.
std::vector<std::chrono::steady_clock::time_point> appearanceOnsets(const SessionSound& session,
                                                                    const CaptureCollector& heard,
                                                                    std::size_t start);

}  // namespace korvel::testing
