// A stand-in for the VR runtime: a driver context that serves recording implementations of the
// runtime interfaces the driver uses. Any interface can be left out to test a runtime that
// lacks it.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/openvr_driver.h"

namespace korvel::testing {

class RecordingDriverLog : public vr::IVRDriverLog {
  public:
    void Log(const char* pchLogMessage) override;
    std::vector<std::string> lines() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Settings by section and key; an unset key answers its type's zero value with
// VRSettingsError_UnsetSettingHasNoDefault.
class FakeSettings : public vr::IVRSettings {
  public:
    bool GetBool(const char* section, const char* key, vr::EVRSettingsError* error) override;
    int32_t GetInt32(const char* section, const char* key, vr::EVRSettingsError* error) override;
    float GetFloat(const char* section, const char* key, vr::EVRSettingsError* error) override;

    void setBool(const std::string& section, const std::string& key, bool value);
    void setInt32(const std::string& section, const std::string& key, int32_t value);
    void setFloat(const std::string& section, const std::string& key, float value);

  private:
    using Key = std::pair<std::string, std::string>;
    template <typename T>
    T get(const std::map<Key, T>& values, const char* section, const char* key,
          vr::EVRSettingsError* error) const;

    mutable std::mutex mutex_;
    std::map<Key, bool> bools_;
    std::map<Key, int32_t> ints_;
    std::map<Key, float> floats_;
};

// Devices get a property container once the test gives them one; others answer 0 (none).
class FakeProperties : public vr::IVRProperties {
  public:
    vr::PropertyContainerHandle_t TrackedDeviceToPropertyContainer(
        vr::TrackedDeviceIndex_t device) override;
    void setContainer(vr::TrackedDeviceIndex_t device, vr::PropertyContainerHandle_t container);

  private:
    std::mutex mutex_;
    std::map<vr::TrackedDeviceIndex_t, vr::PropertyContainerHandle_t> containers_;
};

class FakeDriverInput : public vr::IVRDriverInput {
  public:
    struct Component {
        vr::PropertyContainerHandle_t container;
        std::string name;
    };
    struct Update {
        vr::VRInputComponentHandle_t component;
        bool value;
        double timeOffset;
    };

    vr::EVRInputError CreateBooleanComponent(vr::PropertyContainerHandle_t container,
                                             const char* name,
                                             vr::VRInputComponentHandle_t* handle) override;
    vr::EVRInputError UpdateBooleanComponent(vr::VRInputComponentHandle_t component, bool value,
                                             double timeOffset) override;

    std::vector<Component> components() const;
    std::vector<Update> updates() const;

  private:
    mutable std::mutex mutex_;
    std::vector<Component> components_;  // handle = index + 1
    std::vector<Update> updates_;
};

class FakeServerDriverHost : public vr::IVRServerDriverHost {
  public:
    bool PollNextEvent(vr::VREvent_t* event, uint32_t size) override;
    void queueEvent(const vr::VREvent_t& event);

  private:
    std::mutex mutex_;
    std::deque<vr::VREvent_t> events_;
};

class FakeVrRuntime : public vr::IVRDriverContext {
  public:
    // Interfaces named in missing (by version string) are not served.
    explicit FakeVrRuntime(std::set<std::string> missing = {});

    void* GetGenericInterface(const char* version, vr::EVRInitError* error) override;
    vr::DriverHandle_t GetDriverHandle() override { return 1; }

    // Version strings in the order the driver asked for them.
    std::vector<std::string> requestedInterfaces() const;

    RecordingDriverLog driverLog;
    FakeSettings settings;
    FakeProperties properties;
    FakeDriverInput driverInput;
    FakeServerDriverHost serverDriverHost;
    vr::IVRDriverManager driverManager;
    vr::IVRResources resources;

  private:
    const std::set<std::string> missing_;
    mutable std::mutex mutex_;
    std::vector<std::string> requested_;
};

// Makes a fake runtime the module's driver context for the lifetime of the object.
class ScopedDriverContext {
  public:
    explicit ScopedDriverContext(FakeVrRuntime& runtime)
        : result_(vr::InitServerDriverContext(&runtime)) {}
    ~ScopedDriverContext() { vr::CleanupDriverContext(); }
    ScopedDriverContext(const ScopedDriverContext&) = delete;
    ScopedDriverContext& operator=(const ScopedDriverContext&) = delete;

    vr::EVRInitError result() const { return result_; }

  private:
    vr::EVRInitError result_;
};

}  // namespace korvel::testing
