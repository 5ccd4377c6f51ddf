/*
 * Implements the runtime interfaces a driver under test calls and records what it does: a log that
 * keeps every line, settings read from maps the test fills, a device-to-container table, an input
 * service that numbers created components and records updates, and an event queue. FakeVrRuntime
 * hands out these members by interface version string, refuses versions named in its missing set,
 * and records every version requested. State is guarded by each object's mutex and read back as
 * copies, so driver threads and the test may call at once.
 */
#include "tests/support/fake_vr_runtime.h"

#include <cstring>

namespace korvel::testing {

void RecordingDriverLog::Log(const char* pchLogMessage) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The message is copied into a string, so the caller's buffer may change after Log returns.
    lines_.emplace_back(pchLogMessage);
}

std::vector<std::string> RecordingDriverLog::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy, so the caller reads it without holding the lock while the driver keeps logging.
    return lines_;
}

// One lookup shared by the three typed getters, keyed by the (section, key) pair; a missing key
// reports UnsetSettingHasNoDefault and returns T{}, that is false, 0 or 0.0f.
template <typename T>
T FakeSettings::get(const std::map<Key, T>& values, const char* section, const char* key,
                    vr::EVRSettingsError* error) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = values.find({section, key});
    // The error pointer is optional; a null one only skips the report.
    if (error != nullptr) {
        *error = it == values.end() ? vr::VRSettingsError_UnsetSettingHasNoDefault
                                    : vr::VRSettingsError_None;
    }
    return it == values.end() ? T{} : it->second;
}

bool FakeSettings::GetBool(const char* section, const char* key, vr::EVRSettingsError* error) {
    return get(bools_, section, key, error);
}

int32_t FakeSettings::GetInt32(const char* section, const char* key, vr::EVRSettingsError* error) {
    return get(ints_, section, key, error);
}

float FakeSettings::GetFloat(const char* section, const char* key, vr::EVRSettingsError* error) {
    return get(floats_, section, key, error);
}

void FakeSettings::setBool(const std::string& section, const std::string& key, bool value) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Setting a key again overwrites its earlier value.
    bools_[{section, key}] = value;
}

void FakeSettings::setInt32(const std::string& section, const std::string& key, int32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    ints_[{section, key}] = value;
}

void FakeSettings::setFloat(const std::string& section, const std::string& key, float value) {
    std::lock_guard<std::mutex> lock(mutex_);
    floats_[{section, key}] = value;
}

vr::PropertyContainerHandle_t FakeProperties::TrackedDeviceToPropertyContainer(
    vr::TrackedDeviceIndex_t device) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = containers_.find(device);
    // An unknown device gives k_ulInvalidPropertyContainer instead of a default handle.
    return it == containers_.end() ? vr::k_ulInvalidPropertyContainer : it->second;
}

void FakeProperties::setContainer(vr::TrackedDeviceIndex_t device,
                                  vr::PropertyContainerHandle_t container) {
    std::lock_guard<std::mutex> lock(mutex_);
    containers_[device] = container;
}

vr::EVRInputError FakeDriverInput::CreateBooleanComponent(vr::PropertyContainerHandle_t container,
                                                          const char* name,
                                                          vr::VRInputComponentHandle_t* handle) {
    // Null arguments are rejected before locking, and nothing is recorded for them.
    if (name == nullptr || handle == nullptr) {
        return vr::VRInputError_InvalidParam;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The handle becomes the new count, so handles are 1-based: the first component gets 1, and
    // handle n names components_[n − 1].
    components_.push_back({container, name});
    *handle = components_.size();
    return vr::VRInputError_None;
}

vr::EVRInputError FakeDriverInput::UpdateBooleanComponent(vr::VRInputComponentHandle_t component,
                                                          bool value, double timeOffset) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Accepts only handles from 1 to the current count; the invalid-handle constant and any larger
    // number give InvalidHandle.
    if (component == vr::k_ulInvalidInputComponentHandle || component > components_.size()) {
        return vr::VRInputError_InvalidHandle;
    }
    // Every update is kept in call order with its time offset, repeats included.
    updates_.push_back({component, value, timeOffset});
    return vr::VRInputError_None;
}

std::vector<FakeDriverInput::Component> FakeDriverInput::components() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return components_;
}

std::vector<FakeDriverInput::Update> FakeDriverInput::updates() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return updates_;
}

bool FakeServerDriverHost::PollNextEvent(vr::VREvent_t* event, uint32_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A null or too-small buffer leaves the event queued; events come out first in, first out.
    if (events_.empty() || event == nullptr || size < sizeof(vr::VREvent_t)) {
        return false;
    }
    *event = events_.front();
    events_.pop_front();
    return true;
}

void FakeServerDriverHost::queueEvent(const vr::VREvent_t& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
}

FakeVrRuntime::FakeVrRuntime(std::set<std::string> missing) : missing_(std::move(missing)) {}

void* FakeVrRuntime::GetGenericInterface(const char* version, vr::EVRInitError* error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the lookup, so refused requests appear too; the inner scope frees the
        // lock before the search.
        requested_.emplace_back(version);
    }
    // Exact string matches against each version; the pointers name members, so they stay valid as
    // long as the runtime object lives.
    const std::pair<const char*, void*> served[] = {
        {vr::IVRDriverLog_Version, &driverLog},
        {vr::IVRSettings_Version, &settings},
        {vr::IVRProperties_Version, &properties},
        {vr::IVRDriverInput_Version, &driverInput},
        {vr::IVRServerDriverHost_Version, &serverDriverHost},
        {vr::IVRDriverManager_Version, &driverManager},
        {vr::IVRResources_Version, &resources},
    };
    for (const auto& [name, pointer] : served) {
        // A version in the missing set falls through to InterfaceNotFound, as if it were not
        // served.
        if (std::strcmp(name, version) == 0 && missing_.count(name) == 0) {
            if (error != nullptr) {
                *error = vr::VRInitError_None;
            }
            return pointer;
        }
    }
    if (error != nullptr) {
        *error = vr::VRInitError_Init_InterfaceNotFound;
    }
    return nullptr;
}

std::vector<std::string> FakeVrRuntime::requestedInterfaces() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requested_;
}

}  // namespace korvel::testing
