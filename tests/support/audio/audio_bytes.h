// Bytes of audio for tests: samples as a packet's frames carry them, and whole WAV files.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/win_base.h"

namespace korvel::testing {

// Little-endian bytes of samples (int16_t, int32_t or float).
template <typename Sample>
std::vector<BYTE> sampleBytes(const std::vector<Sample>& samples) {
    std::vector<BYTE> bytes(samples.size() * sizeof(Sample));
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// Three little-endian bytes per signed 24-bit sample.
std::vector<BYTE> int24Bytes(const std::vector<int32_t>& samples);

// A RIFF/WAVE file of the format (WAVEFORMATEX and its extra bytes) and frames, with a LIST
// chunk of odd size before the data when extraChunk is set.
std::string wavFileBytes(std::span<const BYTE> format, std::span<const BYTE> frames,
                         bool extraChunk = false);

}  // namespace korvel::testing
