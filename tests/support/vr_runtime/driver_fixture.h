// Fixture for tests that start the device provider as the VR runtime would: on the fake runtime,
// with the simulated audio endpoints, and with the data folder (config.json, the training file,
// the log file) and SteamVR's folder in a temporary folder, so that nothing touches the real
// home. The provider binds 127.0.0.1:27015 or, when another program holds that, one of the ten
// ports after it: the cases talk to the port the driver's log announces. Every suite that uses
// this fixture holds the resource lock korvel_ports_27015_27025, which keeps its cases apart (one
// of them holds the whole range) but not other programs.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/runtime/device_provider.h"
#include "tests/support/audio/simulated_audio.h"
#include "tests/support/http/control_api_client.h"
#include "tests/support/os/manual_clock.h"
#include "tests/support/os/scoped_env.h"
#include "tests/support/os/temp_dir.h"
#include "tests/support/vr_runtime/fake_vr_runtime.h"

namespace korvel::testing {

inline constexpr const char* kSettingsSection = "driver_korvel";
inline constexpr int kFirstDriverPort = 27015;
inline constexpr int kLastDriverPort = 27025;

// Counts the texts that contain the fragment.
std::size_t countContaining(const std::vector<std::string>& texts, std::string_view fragment);

class DriverTest : public SimulatedAudioTest {
  protected:
    DriverTest();
    // Destroys the provider (which cleans it up) and clears the driver context that a failed
    // Init leaves set.
    void TearDown() override;

    void setSetting(const std::string& key, bool value);
    void enableAudioAndDetection();
    // A mono 32-bit float capture endpoint at 48 kHz, the default one.
    void addMicrophone(const std::wstring& name = L"Microphone");

    // The provider under test, on the manual clock.
    driver::DeviceProvider& provider();
    // provider().Init with the fake runtime; on success the control API's port is known.
    vr::EVRInitError init();
    // The same for a provider obtained elsewhere (the module's entry point).
    vr::EVRInitError init(vr::IServerTrackedDeviceProvider& provider);
    int port() const { return port_; }
    // Whether a socket of this process still listens on that port. A request to the port cannot
    // tell: another program may have taken it since the driver let it go.
    bool controlApiListens() const;

    std::vector<std::string> driverLog() const { return runtime_.driverLog.lines(); }
    std::size_t countInLog(std::string_view fragment) const;
    bool waitForLog(std::string_view fragment) const;

    HttpAnswer get(const std::string& path) const { return httpGet(port_, path); }
    HttpAnswer post(const std::string& path, const std::string& body = "") const {
        return httpPost(port_, path, body);
    }
    HttpAnswer put(const std::string& path, const std::string& body) const {
        return httpPut(port_, path, body);
    }

    // Packets of 480 mono samples into the microphone, each handled by the capture before the
    // next, until the training session holds that many blocks (or has stopped collecting).
    void trainWith(const std::vector<float>& packet, std::size_t packets);
    void feed(const std::vector<float>& packet);

    std::filesystem::path dataFolder() const { return folder_ / "config" / "Korvel"; }

    TempDir folder_;
    ScopedEnv configHome_;
    ScopedEnv home_;
    ScopedEnv localAppData_;
    FakeVrRuntime runtime_;
    ManualClock clock_;

  private:
    std::unique_ptr<driver::DeviceProvider> provider_;
    int port_ = 0;
};

}  // namespace korvel::testing
