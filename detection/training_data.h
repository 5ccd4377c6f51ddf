// The training data file: a 56-byte little-endian header followed by the template as
// little-endian single-precision values. Written and read field by field on every host.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace korvel::detection {

inline constexpr std::size_t kTrainingDataHeaderSize = 56;
inline constexpr std::array<char, 4> kTrainingDataMagic{'K', 'R', 'V', 'L'};
inline constexpr std::uint32_t kTrainingDataVersion = 1;
// The most template values a file may announce; bounds what a load allocates.
inline constexpr std::uint32_t kMaxTrainingProfileSize = 100000;

// Byte offsets: magic 0, version 4, sampleRate 8, fftSize 12, profileSize 16,
// energyThreshold 20, correlationThreshold 24, flatnessThreshold 28, timestamp 32,
// 16 reserved zero bytes from 40.
struct TrainingDataHeader {
    std::array<char, 4> magic = kTrainingDataMagic;
    std::uint32_t version = kTrainingDataVersion;
    std::uint32_t sampleRate = 0;
    // Of the saving detector, low 32 bits; not used on load.
    std::uint32_t fftSize = 0;
    std::uint32_t profileSize = 0;
    float energyThreshold = 0.0f;
    float correlationThreshold = 0.0f;
    float flatnessThreshold = 0.0f;
    // Whole seconds since 1970-01-01 00:00:00 UTC.
    std::int64_t timestamp = 0;
};

using TrainingDataHeaderBytes = std::array<unsigned char, kTrainingDataHeaderSize>;

TrainingDataHeaderBytes encodeTrainingDataHeader(const TrainingDataHeader& header);
TrainingDataHeader decodeTrainingDataHeader(const TrainingDataHeaderBytes& bytes);

// Whole seconds, truncated toward zero, and back. Counts beyond what the clock can hold are
// pinned to its range instead of overflowing.
std::int64_t toTrainingTimestamp(std::chrono::system_clock::time_point time);
std::chrono::system_clock::time_point fromTrainingTimestamp(std::int64_t seconds);

struct TrainingData {
    TrainingDataHeader header;
    std::vector<float> values;
};

// Writes the header, with profileSize taken from values, and the values; logs the outcome.
// On failure the file may be left incomplete.
bool writeTrainingDataFile(const std::filesystem::path& path, TrainingDataHeader header,
                           const std::vector<float>& values);

// Reads and checks a file; logs why it refuses one and returns nothing then.
std::optional<TrainingData> readTrainingDataFile(const std::filesystem::path& path);

}  // namespace korvel::detection
