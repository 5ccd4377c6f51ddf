// The recorded sounds of the driver's end-to-end tests, mono at 48 kHz unless a rate is given:
// the sound the user trains, and other sounds, which must not press the button.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "tests/support/audio/capture_collector.h"

namespace korvel::testing {

inline constexpr std::uint32_t kSoundRate = 48000;
inline constexpr double kTrainedFrequency = 800.0;
inline constexpr double kTrainedRms = 0.1;  // -20 dBFS

std::size_t samplesOf(std::chrono::milliseconds duration, std::uint32_t rate = kSoundRate);

// The trained sound: a steady 800 Hz tone at -20 dBFS.
std::vector<float> trainedSound(std::chrono::milliseconds duration,
                                std::uint32_t rate = kSoundRate);
// Another sound to train, a hum of 120 Hz and its first five overtones at -20 dBFS: less forgiving
// than the tone of blocks shorter than 10 ms.
std::vector<float> trainedHum(std::chrono::milliseconds duration, std::uint32_t rate = kSoundRate);
using SoundMaker = std::vector<float> (*)(std::chrono::milliseconds, std::uint32_t);

// Other sounds, well below the trained loudness or too short to hold: a low hum, a hiss and
// clicks at the trained loudness every 300 ms.
std::vector<float> otherSounds(std::chrono::milliseconds duration, std::mt19937& random,
                               std::uint32_t rate = kSoundRate);

inline constexpr std::chrono::milliseconds kAppearanceDuration{600};

// A session of use: 800 ms of other sounds, then each appearance of the trained sound
// (kAppearanceDuration) followed by 1500 ms of other sounds, well past the cooldown.
struct SessionSound {
    std::vector<float> samples;
    std::vector<std::size_t> appearances;  // the index of each appearance's first sample
};
SessionSound sessionSound(std::size_t appearances, std::mt19937& random,
                          std::uint32_t rate = kSoundRate, SoundMaker trained = trainedSound);

// Packet sizes that a capture device may deliver in turn, longer and shorter than 10 ms at
// 48 kHz. Taken in turn from the start of a sound, some short ones (100, 37, 240) arrive with
// nothing carried, and others between long ones; each turn holds ten whole blocks.
inline const std::vector<std::size_t> kVaryingPacketSizes{480, 100, 380, 960, 37,  443, 1024,
                                                          128, 256, 512, 240, 160, 80};

// The sound cut into packets of the (positive) sizes given, taken in turn; the last packet holds
// what is left.
std::vector<std::vector<float>> packetsOf(const std::vector<float>& sound,
                                          const std::vector<std::size_t>& sizes);

// When a capture of the endpoint that played the session received each appearance's first
// sample, on the steady clock; `start` is the index of the session's first sample among the
// samples the collector received. A test failure, and no time, for a sample it never received.
std::vector<std::chrono::steady_clock::time_point> appearanceOnsets(const SessionSound& session,
                                                                    const CaptureCollector& heard,
                                                                    std::size_t start);

}  // namespace korvel::testing
