// The driver-context helpers of the OpenVR layer, against the fake runtime.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/openvr_driver.h"
#include "tests/support/fake_vr_runtime.h"

namespace {

using korvel::testing::FakeVrRuntime;
using korvel::testing::ScopedDriverContext;

TEST(DriverContext, InitFetchesEveryRequiredInterfaceButDriverInput) {
    FakeVrRuntime runtime;
    ScopedDriverContext context(runtime);
    EXPECT_EQ(context.result(), vr::VRInitError_None);
    EXPECT_EQ(vr::VRDriverContext(), &runtime);
    const std::vector<std::string> expected = {"IVRServerDriverHost_006", "IVRSettings_003",
                                               "IVRProperties_001",       "IVRDriverLog_001",
                                               "IVRDriverManager_001",    "IVRResources_001"};
    EXPECT_EQ(runtime.requestedInterfaces(), expected);
    EXPECT_EQ(vr::VRDriverLog(), &runtime.driverLog);
    EXPECT_EQ(vr::VRSettings(), &runtime.settings);
}

TEST(DriverContext, DriverInputIsFetchedOnFirstUseAndCached) {
    FakeVrRuntime runtime;
    ScopedDriverContext context(runtime);
    const auto before = runtime.requestedInterfaces().size();
    EXPECT_EQ(vr::VRDriverInput(), &runtime.driverInput);
    EXPECT_EQ(vr::VRDriverInput(), &runtime.driverInput);
    const auto requested = runtime.requestedInterfaces();
    ASSERT_EQ(requested.size(), before + 1);
    EXPECT_EQ(requested.back(), "IVRDriverInput_003");
}

TEST(DriverContext, AnyMissingInterfaceFailsWith105) {
    const char* required[] = {"IVRServerDriverHost_006", "IVRSettings_003",
                              "IVRProperties_001",       "IVRDriverLog_001",
                              "IVRDriverManager_001",    "IVRResources_001"};
    for (const char* missing : required) {
        FakeVrRuntime runtime({missing});
        ScopedDriverContext context(runtime);
        EXPECT_EQ(context.result(), vr::VRInitError_Init_InterfaceNotFound) << missing;
    }
    // Driver input is not needed to start.
    FakeVrRuntime runtime({"IVRDriverInput_003"});
    ScopedDriverContext context(runtime);
    EXPECT_EQ(context.result(), vr::VRInitError_None);
    EXPECT_EQ(vr::VRDriverInput(), nullptr);
}

TEST(DriverContext, CleanupClearsTheContextAndTheCache) {
    {
        FakeVrRuntime runtime;
        ScopedDriverContext context(runtime);
        ASSERT_NE(vr::VRDriverLog(), nullptr);
    }
    EXPECT_EQ(vr::VRDriverContext(), nullptr);
    EXPECT_EQ(vr::VRDriverLog(), nullptr);
    EXPECT_EQ(vr::VRSettings(), nullptr);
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
