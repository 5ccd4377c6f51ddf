// Fixture for tests on the simulated audio endpoints: each test starts with an empty endpoint set
// and must release every simulated object, handle and registration.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/simulated_audio/simulated_audio_endpoints.h"
#include "tests/support/audio/audio_bytes.h"
#include "tests/support/audio/capture_collector.h"

namespace korvel::testing {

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

}  // namespace korvel::testing
