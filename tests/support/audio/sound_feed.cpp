/*
 * Implements the program's side of the play protocol with the harness: the sound is written as
 * 16-bit raw samples into the folder named by KORVEL_SOUND_DIR, a request line goes to standard
 * output and the answer is read from standard input. playAndCollect builds on playSound: it notes
 * the collector's packet count before playing, waits for the sound's onset after that point, then
 * waits until the whole sound and the tail have arrived, turning each failure into a test failure.
 * Both collector waits are bounded by kFeedTimeout.
 */
#include "tests/support/audio/sound_feed.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <gtest/gtest.h>

namespace korvel::testing {
namespace {

const char* soundFolder() {
    const char* folder = std::getenv("KORVEL_SOUND_DIR");
    // An unset and an empty variable both mean that no harness feeds the program.
    return folder != nullptr && *folder != '\0' ? folder : nullptr;
}

bool writeRaw(const std::filesystem::path& path, const std::vector<float>& samples) {
    std::string bytes;
    bytes.reserve(samples.size() * 2);
    for (const float sample : samples) {
        // Scaled by 32768 and clamped, so 1.0 saturates at 32767 and −1.0 gives −32768; 0.5
        // becomes 16384.
        const auto value = static_cast<std::int16_t>(
            std::lround(std::clamp(static_cast<double>(sample) * 32768.0, -32768.0, 32767.0)));
        const auto bits = static_cast<std::uint16_t>(value);
        // Low byte first: the raw file is little-endian whatever the host's order.
        bytes.push_back(static_cast<char>(bits & 0xFF));
        bytes.push_back(static_cast<char>(bits >> 8));
    }
    // trunc replaces a file of the same name left by an earlier play.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream converts to false if the open or any write failed.
    return static_cast<bool>(out.flush());
}

}  // namespace

bool soundFeedAvailable() {
    return soundFolder() != nullptr;
}

std::string playSound(const FeedSink& sink, const std::string& name,
                      const std::vector<float>& interleaved) {
    const char* folder = soundFolder();
    if (folder == nullptr) {
        return "no KORVEL_SOUND_DIR: run the program through tests/process/wine-audio-tests.sh";
    }
    const std::string file = name + ".raw";
    if (!writeRaw(std::filesystem::path(folder) / file, interleaved)) {
        return "could not write " + file + " into " + folder;
    }
    // Whatever the program printed before goes out first, so that the request is a line of its
    // own on the harness's side.
    std::fflush(stdout);
    // std::endl flushes, so the harness sees the whole request before the program blocks reading
    // the answer.
    std::cout << "KORVEL-PLAY " << sink.name << ' ' << sink.rate << ' ' << sink.channels << ' '
              << file << std::endl;
    std::string answer;
    if (!std::getline(std::cin, answer)) {
        return "the harness closed the program's input";
    }
    // A trailing carriage return is dropped so a CRLF answer still matches.
    if (!answer.empty() && answer.back() == '\r') {
        answer.pop_back();
    }
    if (answer != "KORVEL-PLAYING " + file) {
        return "the harness answered: " + answer;
    }
    return {};
}

std::optional<std::size_t> playAndCollect(const FeedSink& sink, const std::string& name,
                                          const std::vector<float>& interleaved,
                                          CaptureCollector& collector, double onsetLevel,
                                          std::chrono::milliseconds tail) {
    // Read before playing, so the onset search ignores packets that arrived earlier.
    const std::size_t from = collector.packetCount();
    const std::string error = playSound(sink, name, interleaved);
    if (!error.empty()) {
        ADD_FAILURE() << error;
        return std::nullopt;
    }
    const std::optional<std::size_t> onset = collector.waitForOnset(onsetLevel, from, kFeedTimeout);
    if (!onset) {
        ADD_FAILURE() << "the fed sound " << name << " never reached the capture";
        return std::nullopt;
    }
    // Frames, not values: 1 s of stereo at 44.1 kHz is 88200 values, 44100 frames; a 500 ms tail
    // adds 22050, so the wait is for onset + 66150.
    const std::size_t frames = interleaved.size() / sink.channels;
    // Multiplying before dividing keeps fractions of a second exact: 250 ms at 44100 gives 11025.
    const auto tailFrames = static_cast<std::size_t>(tail.count()) * sink.rate / 1000;
    if (!collector.waitForSamples(*onset + frames + tailFrames, kFeedTimeout)) {
        ADD_FAILURE() << "the capture stopped delivering during " << name;
        return std::nullopt;
    }
    return onset;
}

}  // namespace korvel::testing
