/*
 * Each simulated-audio test starts from a reset endpoint set, and at teardown the fixture checks
 * that no object, registration or handle is left before it resets again.
 */
#include "tests/support/audio/simulated_audio.h"

#include "platform/win_synchapi.h"

namespace korvel::testing {

void SimulatedAudioTest::SetUp() {
    audio().reset();
}

void SimulatedAudioTest::TearDown() {
    // Waits for notifications before the counts are read, so the leak checks do not run while
    // notifications are still outstanding.
    audio().waitForNotifications();
    EXPECT_EQ(audio().liveObjects(), 0u) << "a simulated COM object was not released";
    EXPECT_EQ(audio().registeredClients(), 0u) << "a notification client is still registered";
    EXPECT_EQ(platform::openHandleCount(), 0u) << "a handle was not closed";
    audio().reset();
}

void SimulatedAudioTest::addEndpoint(const std::wstring& id, const std::wstring& name,
                                     const platform::MixFormat& format) {
    // An ASSERT in a void helper ends only this helper, not the calling test.
    ASSERT_TRUE(audio().addEndpoint({.id = id, .name = name, .mixFormat = format}));
}

}  // namespace korvel::testing
