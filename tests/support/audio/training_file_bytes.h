// Builds training data files byte by byte, independently of the code that reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel::testing {

struct TrainingFileFields {
    std::string magic = "KRVL";
    std::uint32_t version = 1;
    std::uint32_t sampleRate = 48000;
    std::uint32_t fftSize = 2048;
    // The announced count; the number of values when empty.
    std::optional<std::uint32_t> profileSize;
    float energyThreshold = 0.01f;
    float correlationThreshold = 0.45f;
    float flatnessThreshold = 0.3f;
    std::int64_t timestamp = 1700000000;
    std::vector<float> values;
};

// The 56-byte little-endian header followed by the values.
std::string trainingFileBytes(const TrainingFileFields& fields);

// The four little-endian bytes of an unsigned value or of a float's bits.
std::string littleEndian32(std::uint32_t value);
std::string littleEndianFloat(float value);

}  // namespace korvel::testing
