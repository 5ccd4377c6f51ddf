// Fixture and helpers for tests on the simulated audio endpoints: each test starts with an
// empty endpoint set and must release every simulated object, handle and registration.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/simulated_audio_endpoints.h"

namespace korvel::testing {

inline constexpr std::chrono::milliseconds kAudioTimeout{10000};

class SimulatedAudioTest : public ::testing::Test {
  protected:
    void SetUp() override;
    // Subclasses release their objects before calling this.
    void TearDown() override;

    static platform::SimulatedAudioEndpoints& audio() {
        return platform::simulatedAudioEndpoints();
    }
    static void addEndpoint(const std::wstring& id, const std::wstring& name,
                            const platform::MixFormat& format = platform::floatMixFormat(48000, 2));
};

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
