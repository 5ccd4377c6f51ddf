// The built driver module as the VR runtime loads it: with dlopen, through its one exported
// entry point.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openvr_driver.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"

namespace korvel {
namespace {

using Factory = void* (*)(const char* interfaceName, int* returnCode);

// Each test opens the module afresh. RTLD_NOW resolves every symbol at load, so an unresolved
// symbol fails SetUp. RTLD_LOCAL keeps the module's symbols out of the global namespace. The only
// lookup is the factory, which the tests then call directly.
class DriverModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        module_ = ::dlopen(KORVEL_DRIVER_MODULE, RTLD_NOW | RTLD_LOCAL);
        // A failed ASSERT here ends SetUp and skips the test body, and dlerror gives the loader's
        // reason.
        ASSERT_NE(module_, nullptr) << ::dlerror();
        factory_ = reinterpret_cast<Factory>(::dlsym(module_, "HmdDriverFactory"));
        ASSERT_NE(factory_, nullptr) << ::dlerror();
    }
    void TearDown() override {
        // module_ stays null when dlopen failed, so the close happens only after a successful
        // open; dlclose returns 0 on success.
        if (module_ != nullptr) {
            EXPECT_EQ(::dlclose(module_), 0) << ::dlerror();
        }
    }

    void* module_ = nullptr;
    Factory factory_ = nullptr;
};

// The names of the symbols that a module defines in its dynamic symbol table.
std::vector<std::string> exportedSymbols(const std::string& module = KORVEL_DRIVER_MODULE) {
    // nm -D --defined-only lists the symbols the module itself defines in its dynamic table. The
    // path is in single quotes so that spaces in it survive the shell.
    const std::string command = "nm -D --defined-only '" + module + "'";
    // pclose as the deleter closes the pipe on every return. If popen fails, the list comes back
    // empty, and any test comparing it with the one expected name then fails.
    const std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::vector<std::string> names;
    if (!pipe) {
        return names;
    }
    char line[1024];
    while (std::fgets(line, sizeof(line), pipe.get()) != nullptr) {
        std::istringstream fields(line);
        std::string address;
        std::string type;
        std::string name;
        // An nm line reads "address type name"; lines with fewer than three fields add nothing.
        if (fields >> address >> type >> name) {
            names.push_back(name);
        }
    }
    return names;
}

TEST_F(DriverModuleTest, HandsOutTheOneProviderForItsInterfaceOnly) {
    // -7 is a sentinel that success must leave untouched.
    int code = -7;
    void* provider = factory_("IServerTrackedDeviceProvider_004", &code);
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(code, -7) << "success leaves the code alone";
    // The second request uses the SDK's version constant and a null code pointer. It must give
    // back the very same pointer, so the factory hands out one shared provider and accepts a null
    // code.
    EXPECT_EQ(factory_(vr::IServerTrackedDeviceProvider_Version, nullptr), provider)
        << "the same provider every time";
    auto* interface = static_cast<vr::IServerTrackedDeviceProvider*>(provider);
    const char* const* versions = interface->GetInterfaceVersions();
    EXPECT_STREQ(versions[0], "IServerTrackedDeviceProvider_004");
    EXPECT_EQ(versions[1], nullptr);

    // An older version, another interface, an empty name and the right name with a trailing space
    // are all refused, so only an exact string match is accepted.
    for (const char* other : {"IServerTrackedDeviceProvider_003", "IVRWatchdogProvider_001", "",
                              "IServerTrackedDeviceProvider_004 "}) {
        code = 0;
        EXPECT_EQ(factory_(other, &code), nullptr) << other;
        EXPECT_EQ(code, vr::VRInitError_Init_InterfaceNotFound) << other;
        EXPECT_EQ(factory_(other, nullptr), nullptr) << "no code asked for: " << other;
    }
    code = 0;
    // A null name is refused with the same code and does not crash the factory.
    EXPECT_EQ(factory_(nullptr, &code), nullptr);
    EXPECT_EQ(code, vr::VRInitError_Init_InterfaceNotFound);
}

TEST_F(DriverModuleTest, ExportsNothingButTheEntryPoint) {
    EXPECT_EQ(exportedSymbols(), std::vector<std::string>{"HmdDriverFactory"});
}

TEST_F(DriverModuleTest, InitWithoutAContextIsRefused) {
    auto* provider = static_cast<vr::IServerTrackedDeviceProvider*>(
        factory_(vr::IServerTrackedDeviceProvider_Version, nullptr));
    ASSERT_NE(provider, nullptr);
    // Standard error is captured so the driver's log line can be compared character for character.
    testing::StderrCapture err;
    EXPECT_EQ(provider->Init(nullptr), vr::VRInitError_Init_InvalidInterface);
    EXPECT_FALSE(provider->ShouldBlockStandbyMode());
    provider->Cleanup();
    EXPECT_EQ(err.text(),
              "[Korvel Driver] Korvel: DeviceProvider::Init called with null IVRDriverContext — "
              "bailing out (headless test path)\n");
}

// The driver folder as SteamVR looks for it: the manifest at the root, naming the driver after
// its module, and the module under bin/linux64; no default settings.
TEST(DriverFolderTest, InstallLaysOutTheDriverFolder) {
    testing::TempDir prefix;
    const std::string command = std::string("'") + KORVEL_CMAKE + "' --install '" +
                                KORVEL_BUILD_DIR + "' --prefix '" + prefix.path().string() +
                                "' > /dev/null";
    // std::system returns 0 only when the install command exits cleanly; its output is discarded.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::filesystem::path folder = prefix / "korvel";
    const nlohmann::json manifest =
        nlohmann::json::parse(testing::readFile(folder / "driver.vrdrivermanifest"));
    EXPECT_EQ(manifest["name"], "korvel");
    EXPECT_EQ(manifest["alwaysActivate"], true);
    EXPECT_EQ(manifest["resourceOnly"], false);
    EXPECT_EQ(manifest["directory"], "");
    const std::filesystem::path module = folder / "bin" / "linux64" / "driver_korvel.so";
    // The installed copy must also export nothing but the entry point.
    EXPECT_EQ(exportedSymbols(module.string()), std::vector<std::string>{"HmdDriverFactory"});
    EXPECT_FALSE(std::filesystem::exists(folder / "resources")) << "no default settings file";
}

}  // namespace
}  // namespace korvel
