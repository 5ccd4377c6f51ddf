// The fake VR runtime that the driver's tests run on: that it is the SDK's interfaces, and that its
// controls behave as the tests rely on.
#include "tests/support/vr_runtime/fake_vr_runtime.h"

#include <openvr_driver.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using korvel::testing::FakeDriverInput;
using korvel::testing::FakeVrRuntime;
using namespace std::chrono_literals;

// An upper bound for cross-thread waits; the waits return as soon as their condition holds, so
// only a failing test spends the whole time.
constexpr auto kWait = 10s;

// Asks the runtime for an interface by its version string and casts the result; Interface must be
// the class that the version names.
template <typename Interface>
Interface* served(FakeVrRuntime& runtime, const char* version) {
    // Preset to Unknown so the check proves the lookup wrote None.
    vr::EVRInitError error = vr::VRInitError_Unknown;
    void* found = runtime.GetGenericInterface(version, &error);
    EXPECT_EQ(error, vr::VRInitError_None) << version;
    return static_cast<Interface*>(found);
}

// The fake compiles only against Valve's header: each interface is served under the SDK's own
// version constant, and a call through the SDK's class reaches the fake.
TEST(FakeVrRuntime, ServesTheSdkInterfacesUnderTheSdkVersions) {
    FakeVrRuntime runtime;
    // Pointer equality shows that each served interface is the runtime's own member object, which
    // the tests then control directly.
    EXPECT_EQ(served<vr::IVRDriverLog>(runtime, vr::IVRDriverLog_Version), &runtime.driverLog);
    EXPECT_EQ(served<vr::IVRSettings>(runtime, vr::IVRSettings_Version), &runtime.settings);
    EXPECT_EQ(served<vr::IVRProperties>(runtime, vr::IVRProperties_Version), &runtime.properties);
    EXPECT_EQ(served<vr::IVRDriverInput>(runtime, vr::IVRDriverInput_Version),
              &runtime.driverInput);
    EXPECT_EQ(served<vr::IVRServerDriverHost>(runtime, vr::IVRServerDriverHost_Version),
              &runtime.serverDriverHost);
    EXPECT_EQ(served<vr::IVRDriverManager>(runtime, vr::IVRDriverManager_Version),
              &runtime.driverManager);
    EXPECT_EQ(served<vr::IVRResources>(runtime, vr::IVRResources_Version), &runtime.resources);

    vr::EVRInitError error = vr::VRInitError_None;
    // A version string other than the SDK's gives null and InterfaceNotFound.
    EXPECT_EQ(runtime.GetGenericInterface("IVRSettings_002", &error), nullptr);
    EXPECT_EQ(error, vr::VRInitError_Init_InterfaceNotFound);

    // setBool is the fake's test control; reading the value back through the SDK's IVRSettings
    // class proves the virtual call reaches the fake.
    runtime.settings.setBool("driver_korvel", "enable_driver_audio", true);
    vr::IVRSettings* settings = served<vr::IVRSettings>(runtime, vr::IVRSettings_Version);
    EXPECT_TRUE(settings->GetBool("driver_korvel", "enable_driver_audio"));
    // Neither the interface lookups nor the GetBool call count as unexpected.
    EXPECT_EQ(runtime.unexpectedCalls(), std::vector<std::string>{});
}

TEST(FakeVrRuntime, MethodsTheSystemNeverCallsAreRecorded) {
    FakeVrRuntime runtime;
    // The fake's members are used through their SDK base classes, the way the driver would call
    // them.
    vr::IVRSettings* settings = &runtime.settings;
    vr::IVRServerDriverHost* host = &runtime.serverDriverHost;
    vr::IVRDriverInput* input = &runtime.driverInput;
    // Preset to IPCFailed so the check proves SetBool wrote None.
    vr::EVRSettingsError error = vr::VRSettingsError_IPCFailed;
    settings->SetBool("driver_korvel", "enable_driver_audio", true, &error);
    EXPECT_EQ(error, vr::VRSettingsError_None);
    // The SDK's SetBool only records the call; values are stored only through the fake's setBool
    // control.
    EXPECT_FALSE(settings->GetBool("driver_korvel", "enable_driver_audio")) << "nothing was stored";
    EXPECT_FALSE(host->TrackedDeviceAdded("serial", vr::TrackedDeviceClass_HMD, nullptr));
    // Preset to 7 so the check proves the fake overwrote the handle with the invalid one.
    vr::VRInputComponentHandle_t handle = 7;
    input->CreateHapticComponent(1, "/output/haptic", &handle);
    EXPECT_EQ(handle, vr::k_ulInvalidInputComponentHandle);
    // Calls are recorded as "Interface::Method" in the order they were made.
    EXPECT_EQ(
        runtime.unexpectedCalls(),
        (std::vector<std::string>{"IVRSettings::SetBool", "IVRServerDriverHost::TrackedDeviceAdded",
                                  "IVRDriverInput::CreateHapticComponent"}));
}

TEST(FakeSettings, AnswersPerKeyValuesUnsetKeysAndChosenErrors) {
    FakeVrRuntime runtime;
    vr::IVRSettings& settings = runtime.settings;
    runtime.settings.setBool("driver_korvel", "enable_driver_audio", true);
    runtime.settings.setInt32("driver_korvel", "detection_cooldown_ms", 750);
    runtime.settings.setFloat("driver_korvel", "detection_threshold", 0.5f);

    // Preset to IPCFailed so each successful read must overwrite it with None.
    vr::EVRSettingsError error = vr::VRSettingsError_IPCFailed;
    EXPECT_TRUE(settings.GetBool("driver_korvel", "enable_driver_audio", &error));
    EXPECT_EQ(error, vr::VRSettingsError_None);
    EXPECT_EQ(settings.GetInt32("driver_korvel", "detection_cooldown_ms", &error), 750);
    EXPECT_EQ(error, vr::VRSettingsError_None);
    EXPECT_EQ(settings.GetFloat("driver_korvel", "detection_threshold", &error), 0.5f);
    EXPECT_EQ(error, vr::VRSettingsError_None);

    struct Unset {
        const char* section;
        const char* key;
    };
    // Values are keyed by both section and key: the same key under another section counts as
    // unset.
    const Unset unset[] = {
        {"driver_korvel", "enable_driver_detection"},  // never set
        {"steamvr", "enable_driver_audio"},            // set in another section
    };
    for (const Unset& u : unset) {
        error = vr::VRSettingsError_None;
        EXPECT_FALSE(settings.GetBool(u.section, u.key, &error)) << u.section << "/" << u.key;
        EXPECT_EQ(error, vr::VRSettingsError_UnsetSettingHasNoDefault);
    }
    error = vr::VRSettingsError_None;
    // An Int32 value read as a float counts as unset, because each type is stored separately.
    EXPECT_EQ(settings.GetFloat("driver_korvel", "detection_cooldown_ms", &error), 0.0f)
        << "a value of another type";
    EXPECT_EQ(error, vr::VRSettingsError_UnsetSettingHasNoDefault);
    // With no error pointer, an unset key still reads as 0.
    EXPECT_EQ(settings.GetInt32("driver_korvel", "detection_min_duration_ms"), 0) << "no error out";

    // failKey makes one key return 0 with the chosen error. Passing VRSettingsError_None lifts the
    // failure, and the stored 750 comes back.
    runtime.settings.failKey("driver_korvel", "detection_cooldown_ms",
                             vr::VRSettingsError_ReadFailed);
    EXPECT_EQ(settings.GetInt32("driver_korvel", "detection_cooldown_ms", &error), 0);
    EXPECT_EQ(error, vr::VRSettingsError_ReadFailed);
    runtime.settings.failKey("driver_korvel", "detection_cooldown_ms", vr::VRSettingsError_None);
    EXPECT_EQ(settings.GetInt32("driver_korvel", "detection_cooldown_ms", &error), 750);
    EXPECT_EQ(error, vr::VRSettingsError_None);
}

TEST(FakeProperties, TheHeadsetsContainerAppearsWhenTheTestGivesIt) {
    FakeVrRuntime runtime;
    vr::IVRProperties& properties = runtime.properties;
    // A device has no container until the test gives it one. Containers are per device index, and
    // setting the invalid container removes the mapping again.
    EXPECT_EQ(properties.TrackedDeviceToPropertyContainer(0), vr::k_ulInvalidPropertyContainer);
    runtime.properties.setContainer(0, 0x1234);
    EXPECT_EQ(properties.TrackedDeviceToPropertyContainer(0), 0x1234u);
    EXPECT_EQ(properties.TrackedDeviceToPropertyContainer(1), vr::k_ulInvalidPropertyContainer);
    runtime.properties.setContainer(0, vr::k_ulInvalidPropertyContainer);
    EXPECT_EQ(properties.TrackedDeviceToPropertyContainer(0), vr::k_ulInvalidPropertyContainer);
}

// Builds an event whose data carries the marker 0xA5A5, so a test can tell whether the data bytes
// were copied.
vr::VREvent_t event(uint32_t type, vr::TrackedDeviceIndex_t device) {
    vr::VREvent_t e{};
    e.eventType = type;
    e.trackedDeviceIndex = device;
    e.data.reserved.reserved0 = 0xA5A5;
    return e;
}

TEST(FakeServerDriverHost, HandsOutEventsInOrderCopyingAtMostTheGivenSize) {
    FakeVrRuntime runtime;
    vr::IVRServerDriverHost& host = runtime.serverDriverHost;
    vr::VREvent_t out{};
    EXPECT_FALSE(host.PollNextEvent(&out, sizeof out)) << "nothing queued";

    runtime.serverDriverHost.queueEvent(event(vr::VREvent_TrackedDeviceDeactivated, 0));
    runtime.serverDriverHost.queueEvent(event(vr::VREvent_TrackedDeviceActivated, 3));
    // A null destination is refused and takes nothing off the queue.
    EXPECT_FALSE(host.PollNextEvent(nullptr, sizeof out));
    EXPECT_EQ(runtime.serverDriverHost.queuedEvents(), 2u) << "a refused poll takes nothing";

    // A caller whose event type is shorter gets only what fits.
    std::memset(&out, 0xFF, sizeof out);
    // Given a size that ends where data begins, only the header fields before it are copied; the
    // data bytes keep the 0xFF fill.
    ASSERT_TRUE(host.PollNextEvent(&out, offsetof(vr::VREvent_t, data)));
    EXPECT_EQ(out.eventType, static_cast<uint32_t>(vr::VREvent_TrackedDeviceDeactivated));
    EXPECT_EQ(out.trackedDeviceIndex, 0u);
    // Copied out first: the event record is packed, so its 64-bit fields may be misaligned.
    EXPECT_EQ(uint64_t{out.data.reserved.reserved0}, ~uint64_t{0}) << "past the given size";

    // The second poll returns the second queued event, so events come out first in, first out.
    ASSERT_TRUE(host.PollNextEvent(&out, sizeof out));
    EXPECT_EQ(out.eventType, static_cast<uint32_t>(vr::VREvent_TrackedDeviceActivated));
    EXPECT_EQ(out.trackedDeviceIndex, 3u);
    EXPECT_EQ(uint64_t{out.data.reserved.reserved0}, 0xA5A5u);
    // The queue is now empty.
    EXPECT_FALSE(host.PollNextEvent(&out, sizeof out));
}

TEST(FakeDriverInput, CreatesAndUpdatesFailAsToldAndEveryCallIsOnTheTimeline) {
    FakeVrRuntime runtime;
    vr::IVRDriverInput& input = runtime.driverInput;
    vr::VRInputComponentHandle_t handle = 99;

    // failCreates with a count of 2 makes the next two creates fail with that error and write the
    // invalid handle. The third succeeds, and the first handle handed out is 1.
    runtime.driverInput.failCreates(vr::VRInputError_InvalidDevice, 2);
    EXPECT_EQ(input.CreateBooleanComponent(7, "/input/system/click", &handle),
              vr::VRInputError_InvalidDevice);
    EXPECT_EQ(handle, vr::k_ulInvalidInputComponentHandle);
    EXPECT_EQ(input.CreateBooleanComponent(7, "/input/system/click", &handle),
              vr::VRInputError_InvalidDevice);
    EXPECT_EQ(input.CreateBooleanComponent(7, "/input/system/click", &handle),
              vr::VRInputError_None);
    EXPECT_EQ(handle, 1u);

    EXPECT_EQ(input.UpdateBooleanComponent(handle, true, 0.0), vr::VRInputError_None);
    // handle + 1 was never created, so the update is refused as InvalidHandle.
    EXPECT_EQ(input.UpdateBooleanComponent(handle + 1, true, 0.0), vr::VRInputError_InvalidHandle);
    // Without a count, failUpdates refuses every update until clearFailures.
    runtime.driverInput.failUpdates(vr::VRInputError_NoActiveActionSet);
    EXPECT_EQ(input.UpdateBooleanComponent(handle, false, 0.0), vr::VRInputError_NoActiveActionSet);
    EXPECT_EQ(input.UpdateBooleanComponent(handle, false, 0.0), vr::VRInputError_NoActiveActionSet);
    runtime.driverInput.clearFailures();
    EXPECT_EQ(input.UpdateBooleanComponent(handle, false, 0.25), vr::VRInputError_None);

    using Kind = FakeDriverInput::Call::Kind;
    struct Expected {
        Kind kind;
        vr::VRInputComponentHandle_t handle;
        bool value;
        vr::EVRInputError error;
    };
    // Every call is on the timeline, failed ones included. A failed create records handle 0, and
    // creates record value false.
    const Expected expected[] = {
        {Kind::Create, 0, false, vr::VRInputError_InvalidDevice},
        {Kind::Create, 0, false, vr::VRInputError_InvalidDevice},
        {Kind::Create, 1, false, vr::VRInputError_None},
        {Kind::Update, 1, true, vr::VRInputError_None},
        {Kind::Update, 2, true, vr::VRInputError_InvalidHandle},
        {Kind::Update, 1, false, vr::VRInputError_NoActiveActionSet},
        {Kind::Update, 1, false, vr::VRInputError_NoActiveActionSet},
        {Kind::Update, 1, false, vr::VRInputError_None},
    };
    const auto timeline = runtime.driverInput.timeline();
    ASSERT_EQ(timeline.size(), std::size(expected));
    for (std::size_t i = 0; i < timeline.size(); ++i) {
        // index is the call's position on the timeline, counting from 0.
        EXPECT_EQ(timeline[i].index, i);
        EXPECT_EQ(timeline[i].kind, expected[i].kind) << i;
        EXPECT_EQ(timeline[i].handle, expected[i].handle) << i;
        EXPECT_EQ(timeline[i].value, expected[i].value) << i;
        EXPECT_EQ(timeline[i].error, expected[i].error) << i;
        if (i > 0) {
            // Timestamps never go backwards along the timeline.
            EXPECT_GE(timeline[i].at, timeline[i - 1].at);
        }
    }
    // A create also records its container and path; an update records its time offset.
    EXPECT_EQ(timeline[0].container, 7u);
    EXPECT_EQ(timeline[0].name, "/input/system/click");
    EXPECT_EQ(timeline.back().timeOffset, 0.25);
}

// The driver presses and releases on its own thread while the test waits for each edge.
TEST(FakeDriverInput, ATestWaitsForAnAcceptedUpdateFromAnotherThread) {
    FakeVrRuntime runtime;
    vr::VRInputComponentHandle_t handle = 0;
    ASSERT_EQ(runtime.driverInput.CreateBooleanComponent(1, "/input/system/click", &handle),
              vr::VRInputError_None);
    // With a count of 1, only the next update is refused.
    runtime.driverInput.failUpdates(vr::VRInputError_IPCError, 1);
    std::thread driver([&] {
        vr::IVRDriverInput& input = runtime.driverInput;
        input.UpdateBooleanComponent(handle, true, 0.0);  // refused
        input.UpdateBooleanComponent(handle, true, 0.0);
        input.UpdateBooleanComponent(handle, false, 0.0);
    });
    // waitForUpdate returns the first accepted update with the given value. Index 0 is the create
    // and the refused press is index 1, so the accepted press is index 2.
    const auto press = runtime.driverInput.waitForUpdate(true, kWait);
    ASSERT_TRUE(press.has_value());
    EXPECT_EQ(press->index, 2u) << "the refused press does not count";
    // The third argument is the timeline index to search from, so the release is looked for only
    // after the press.
    const auto release = runtime.driverInput.waitForUpdate(false, kWait, press->index + 1);
    driver.join();
    ASSERT_TRUE(release.has_value());
    EXPECT_EQ(release->index, 3u);
    EXPECT_GE(release->at, press->at);
    // No press comes after the release, so a short wait finds nothing.
    EXPECT_FALSE(runtime.driverInput.waitForUpdate(true, 10ms, release->index + 1).has_value());
}

TEST(RecordingDriverLog, ATestWaitsForALineFromAnotherThread) {
    FakeVrRuntime runtime;
    // The line is logged through IVRDriverLog, as the driver would log it. The logged text ends in
    // a newline; the awaited text does not.
    std::thread driver([&] { static_cast<vr::IVRDriverLog&>(runtime.driverLog).Log("ready\n"); });
    EXPECT_TRUE(runtime.driverLog.waitForLine("ready", kWait));
    driver.join();
    // A line never logged makes waitForLine return false once its timeout passes.
    EXPECT_FALSE(runtime.driverLog.waitForLine("never", 10ms));
}

}  // namespace
