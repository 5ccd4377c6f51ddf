// The OpenVR SDK's driver-context helpers (InitServerDriverContext, CleanupDriverContext and the
// VR...() accessors), as the driver relies on them, against the fake runtime.
#include <openvr_driver.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/vr_runtime/fake_vr_runtime.h"

namespace {

using korvel::testing::FakeVrRuntime;
using korvel::testing::ScopedDriverContext;

const std::vector<std::string> kFetchedAtInit = {"IVRServerDriverHost_006", "IVRSettings_003",
                                                 "IVRProperties_001",       "IVRDriverLog_001",
                                                 "IVRDriverManager_001",    "IVRResources_001"};

TEST(DriverContext, InitFetchesEveryInterfaceButDriverInputInTheSdkOrder) {
    FakeVrRuntime runtime;
    ScopedDriverContext context(runtime);
    EXPECT_EQ(context.result(), vr::VRInitError_None);
    EXPECT_EQ(vr::VRDriverContext(), &runtime);
    EXPECT_EQ(runtime.requestedInterfaces(), kFetchedAtInit);
    EXPECT_EQ(vr::VRServerDriverHost(), &runtime.serverDriverHost);
    EXPECT_EQ(vr::VRSettings(), &runtime.settings);
    EXPECT_EQ(vr::VRPropertiesRaw(), &runtime.properties);
    EXPECT_EQ(vr::VRDriverLog(), &runtime.driverLog);
    EXPECT_EQ(vr::VRDriverManager(), &runtime.driverManager);
    EXPECT_EQ(vr::VRResources(), &runtime.resources);
    EXPECT_EQ(runtime.requestedInterfaces(), kFetchedAtInit) << "cached, not fetched again";
    EXPECT_EQ(runtime.unexpectedCalls(), std::vector<std::string>{});
}

TEST(DriverContext, DriverInputIsFetchedOnFirstUseAndCached) {
    FakeVrRuntime runtime;
    ScopedDriverContext context(runtime);
    EXPECT_EQ(vr::VRDriverInput(), &runtime.driverInput);
    EXPECT_EQ(vr::VRDriverInput(), &runtime.driverInput);
    std::vector<std::string> expected = kFetchedAtInit;
    expected.emplace_back("IVRDriverInput_003");
    EXPECT_EQ(runtime.requestedInterfaces(), expected);
}

// The SDK stops at the first interface it misses. Its properties check tests the helper object,
// which is never null, so a runtime without IVRProperties still initialises: only the raw
// accessor shows the gap, and a call through the helper would reach a null interface.
TEST(DriverContext, AMissingInterfaceFailsWith105ExceptPropertiesAndDriverInput) {
    std::vector<std::string> askedUpToTheGap;
    for (const std::string& missing : kFetchedAtInit) {
        askedUpToTheGap.push_back(missing);
        FakeVrRuntime runtime({missing});
        ScopedDriverContext context(runtime);
        if (missing == vr::IVRProperties_Version) {
            EXPECT_EQ(context.result(), vr::VRInitError_None);
            EXPECT_EQ(vr::VRPropertiesRaw(), nullptr);
            continue;
        }
        EXPECT_EQ(context.result(), vr::VRInitError_Init_InterfaceNotFound) << missing;
        EXPECT_EQ(runtime.requestedInterfaces(), askedUpToTheGap) << missing;
    }
    FakeVrRuntime runtime({vr::IVRDriverInput_Version});
    ScopedDriverContext context(runtime);
    EXPECT_EQ(context.result(), vr::VRInitError_None);
    EXPECT_EQ(vr::VRDriverInput(), nullptr);
}

TEST(DriverContext, ThePropertiesHelperForwardsTheContainerLookup) {
    FakeVrRuntime runtime;
    ScopedDriverContext context(runtime);
    EXPECT_EQ(vr::VRProperties()->TrackedDeviceToPropertyContainer(vr::k_unTrackedDeviceIndex_Hmd),
              vr::k_ulInvalidPropertyContainer);
    runtime.properties.setContainer(vr::k_unTrackedDeviceIndex_Hmd, 42);
    EXPECT_EQ(vr::VRProperties()->TrackedDeviceToPropertyContainer(vr::k_unTrackedDeviceIndex_Hmd),
              42u);
}

// The accessors themselves do not test the context for null: after the clean-up nothing may call
// them until a context is set again, which then serves every interface afresh.
TEST(DriverContext, CleanupClearsTheContextAndEveryCachedInterface) {
    FakeVrRuntime first;
    FakeVrRuntime second;
    ASSERT_EQ(vr::InitServerDriverContext(&first), vr::VRInitError_None);
    ASSERT_EQ(vr::VRDriverInput(), &first.driverInput);
    vr::CleanupDriverContext();
    EXPECT_EQ(vr::VRDriverContext(), nullptr);

    vr::VRDriverContext() = &second;
    EXPECT_EQ(vr::VRDriverLog(), &second.driverLog);
    EXPECT_EQ(vr::VRSettings(), &second.settings);
    EXPECT_EQ(vr::VRDriverInput(), &second.driverInput);
    vr::CleanupDriverContext();
}

TEST(DriverContext, ReinitialisingReplacesCachedInterfaces) {
    FakeVrRuntime first;
    FakeVrRuntime second;
    ASSERT_EQ(vr::InitServerDriverContext(&first), vr::VRInitError_None);
    ASSERT_EQ(vr::VRDriverLog(), &first.driverLog);
    ASSERT_EQ(vr::InitServerDriverContext(&second), vr::VRInitError_None);
    EXPECT_EQ(vr::VRDriverLog(), &second.driverLog);
    vr::CleanupDriverContext();
}

}  // namespace
