// Sound played into the machine's audio system by the harness that runs the program
// (tests/process/wine-audio-tests.sh), for the tests that capture through the real audio service.
//
// The harness names a folder in KORVEL_SOUND_DIR. The program writes a sound there as raw
// little-endian 16-bit samples, prints the line "KORVEL-PLAY <sink> <rate> <channels> <file>"
// and reads the harness's answer from its input: "KORVEL-PLAYING <file>" once the player runs,
// or "KORVEL-PLAY-FAILED <reason>". The harness always answers at once, and ends the program's
// input when it stops, so the wait for the answer cannot hang.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/audio/capture_collector.h"

namespace korvel::testing {

// An output of the harness's sound server whose monitor the system lists as a capture endpoint.
struct FeedSink {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
};

// A fed sound reaches a capture within about two seconds under Wine; the harness's player
// buffers up to as much again.
inline constexpr std::chrono::milliseconds kFeedTimeout{20000};

// Mono at 48 kHz; its monitor is the default capture endpoint.
inline constexpr FeedSink kMonoFeed{"feed", 48000, 1};
// Stereo at 44.1 kHz; its monitor is called "Monitor of Korvel Stereo Feed".
inline constexpr FeedSink kStereoFeed{"stereo", 44100, 2};
inline constexpr const wchar_t* kStereoFeedMonitorName = L"Monitor of Korvel Stereo Feed";

// True when a harness feeds this program.
bool soundFeedAvailable();

// Writes the interleaved frames at the sink's rate and channel count (full scale 1.0, clipped to
// 16 bits) as <name>.raw and has the harness play them into the sink; empty once they play, else
// what went wrong.
std::string playSound(const FeedSink& sink, const std::string& name,
                      const std::vector<float>& interleaved);

// Plays the sound and waits until the collector, fed by a capture of the sink's monitor, has
// received all of it and the tail after it. Returns the index, among the samples the collector
// received, of the sound's first sample louder than the onset level; nothing, with a test
// failure added, when the sound could not be played or did not all arrive.
std::optional<std::size_t> playAndCollect(const FeedSink& sink, const std::string& name,
                                          const std::vector<float>& interleaved,
                                          CaptureCollector& collector, double onsetLevel,
                                          std::chrono::milliseconds tail);

}  // namespace korvel::testing
