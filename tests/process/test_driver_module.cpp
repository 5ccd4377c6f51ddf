// The built driver module as the VR runtime loads it: with dlopen, or LoadLibraryW on Windows,
// through its one exported entry point.
#include <gtest/gtest.h>
#include <openvr_driver.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/os/stderr_capture.h"
#include "tests/support/os/temp_dir.h"
#include "tests/support/vr_runtime/driver_module.h"

namespace korvel {
namespace {

using testing::DriverModule;

class DriverModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(module_.loaded()) << module_.error();
        ASSERT_NE(module_.factory(), nullptr) << module_.error();
    }
    void TearDown() override { EXPECT_TRUE(module_.unload()) << module_.error(); }

    void* factory(const char* interfaceName, int* returnCode) {
        return module_.factory()(interfaceName, returnCode);
    }

    DriverModule module_{KORVEL_DRIVER_MODULE};
};

TEST_F(DriverModuleTest, HandsOutTheOneProviderForItsInterfaceOnly) {
    int code = -7;
    void* provider = factory("IServerTrackedDeviceProvider_004", &code);
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(code, -7) << "success leaves the code alone";
    EXPECT_EQ(factory(vr::IServerTrackedDeviceProvider_Version, nullptr), provider)
        << "the same provider every time";
    auto* interface = static_cast<vr::IServerTrackedDeviceProvider*>(provider);
    const char* const* versions = interface->GetInterfaceVersions();
    EXPECT_STREQ(versions[0], "IServerTrackedDeviceProvider_004");
    EXPECT_EQ(versions[1], nullptr);

    for (const char* other : {"IServerTrackedDeviceProvider_003", "IVRWatchdogProvider_001", "",
                              "IServerTrackedDeviceProvider_004 "}) {
        code = 0;
        EXPECT_EQ(factory(other, &code), nullptr) << other;
        EXPECT_EQ(code, vr::VRInitError_Init_InterfaceNotFound) << other;
        EXPECT_EQ(factory(other, nullptr), nullptr) << "no code asked for: " << other;
    }
    code = 0;
    EXPECT_EQ(factory(nullptr, &code), nullptr);
    EXPECT_EQ(code, vr::VRInitError_Init_InterfaceNotFound);
}

TEST_F(DriverModuleTest, ExportsNothingButTheEntryPoint) {
    EXPECT_EQ(module_.exportedNames(), std::vector<std::string>{"HmdDriverFactory"});
}

#if defined(_WIN32)
// The MinGW runtime (libstdc++-6, libgcc_s_seh-1, libwinpthread-1 and the other lib*.dll) is
// linked in: SteamVR's folder holds no such DLL beside the module.
TEST_F(DriverModuleTest, NeedsNoMinGWRuntimeLibrary) {
    const std::vector<std::string> imports = module_.importedLibraries();
    EXPECT_FALSE(imports.empty());
    for (const std::string& library : imports) {
        std::string lower = library;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        EXPECT_NE(lower.rfind("lib", 0), 0u) << library;
    }
}
#endif

TEST_F(DriverModuleTest, InitWithoutAContextIsRefused) {
    auto* provider = static_cast<vr::IServerTrackedDeviceProvider*>(
        factory(vr::IServerTrackedDeviceProvider_Version, nullptr));
    ASSERT_NE(provider, nullptr);
    testing::StderrCapture err;
    EXPECT_EQ(provider->Init(nullptr), vr::VRInitError_Init_InvalidInterface);
    EXPECT_FALSE(provider->ShouldBlockStandbyMode());
    provider->Cleanup();
    EXPECT_EQ(err.text(),
              "[Korvel Driver] Korvel: DeviceProvider::Init called with null IVRDriverContext — "
              "bailing out (headless test path)\n");
}

#if !defined(_WIN32)
// Off Windows only: the cross build checks its installed folder with
// tests/process/check_driver_folder.cmake, on the build machine.
//
// The driver folder as SteamVR looks for it, installed by the fixture korvel_driver_folder: the
// manifest at the root, naming the driver after its module, and the module that the manifest
// leads to under bin/linux64; no default settings.
TEST(DriverFolderTest, InstallLaysOutTheDriverFolder) {
    const std::filesystem::path folder = KORVEL_DRIVER_FOLDER;
    const nlohmann::json manifest =
        nlohmann::json::parse(testing::readFile(folder / "driver.vrdrivermanifest"));
    EXPECT_EQ(manifest["name"], "korvel");
    EXPECT_EQ(manifest["alwaysActivate"], true);
    EXPECT_EQ(manifest["resourceOnly"], false);
    EXPECT_EQ(manifest["directory"], "");
    std::string error;
    const std::optional<std::filesystem::path> path = testing::installedDriverModule(folder, error);
    ASSERT_TRUE(path.has_value()) << error;
    EXPECT_EQ(*path, folder / "bin" / "linux64" / "driver_korvel.so");
    EXPECT_TRUE(testing::readFile(*path) == testing::readFile(KORVEL_DRIVER_MODULE))
        << "not the built module, unchanged";
    const DriverModule installed(*path);
    ASSERT_TRUE(installed.loaded()) << installed.error();
    EXPECT_EQ(installed.exportedNames(), std::vector<std::string>{"HmdDriverFactory"});
    EXPECT_FALSE(std::filesystem::exists(folder / "resources")) << "no default settings file";
}
#endif

}  // namespace
}  // namespace korvel
