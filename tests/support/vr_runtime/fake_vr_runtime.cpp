/*
 * Stands in for the VR runtime's driver context: GetGenericInterface serves seven fakes of the
 * driver-side interfaces by their version strings and records every version asked for. The log,
 * settings, properties, input and host fakes keep their state under their own mutex, so driver
 * threads and test reads can run at once. The input fake records create and update calls in a
 * timeline that tests can wait on, and it can be told to fail a number of calls. Methods with no
 * backing state record their name in an UnexpectedCalls list and return a neutral answer.
 */
#include "tests/support/vr_runtime/fake_vr_runtime.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace korvel::testing {
namespace {

// Each fake is the SDK's interface with every pure virtual implemented, so that the runtime's
// calls land where the SDK's vtable puts them.
template <typename Fake, typename Interface>
constexpr bool kImplements = std::is_base_of_v<Interface, Fake> && !std::is_abstract_v<Fake>;

// Each check stops the build if a fake stops deriving from its interface or leaves one of its pure
// virtuals unimplemented.
static_assert(kImplements<RecordingDriverLog, vr::IVRDriverLog>);
static_assert(kImplements<FakeSettings, vr::IVRSettings>);
static_assert(kImplements<FakeProperties, vr::IVRProperties>);
static_assert(kImplements<FakeDriverInput, vr::IVRDriverInput>);
static_assert(kImplements<FakeServerDriverHost, vr::IVRServerDriverHost>);
static_assert(kImplements<FakeDriverManager, vr::IVRDriverManager>);
static_assert(kImplements<FakeResources, vr::IVRResources>);
static_assert(kImplements<FakeVrRuntime, vr::IVRDriverContext>);

// Writes the error only when the caller passed somewhere to put it.
void setError(vr::EVRSettingsError* out, vr::EVRSettingsError error) {
    if (out != nullptr) {
        *out = error;
    }
}

// Leaves an empty string in a buffer of at least one byte; a null or zero-size buffer is left
// untouched.
void clearText(char* buffer, uint32_t size) {
    if (buffer != nullptr && size > 0) {
        buffer[0] = '\0';
    }
}

void clearHandle(vr::VRInputComponentHandle_t* handle) {
    if (handle != nullptr) {
        *handle = vr::k_ulInvalidInputComponentHandle;
    }
}

}  // namespace

// Callable from any thread; names() hands out a copy taken under the same lock.
void UnexpectedCalls::record(const char* method) {
    std::lock_guard<std::mutex> lock(mutex_);
    names_.emplace_back(method);
}

std::vector<std::string> UnexpectedCalls::names() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
}

// A null message is stored as an empty line. Waiters are woken only after the lock is released, so
// a woken waitForLine can take it at once.
void RecordingDriverLog::Log(const char* pchLogMessage) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.emplace_back(pchLogMessage != nullptr ? pchLogMessage : "");
    }
    logged_.notify_all();
}

std::vector<std::string> RecordingDriverLog::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

bool RecordingDriverLog::waitForLine(std::string_view fragment,
                                     std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate runs before any waiting, so a line logged before the call satisfies it at
    // once. Every wake-up searches all lines, and the result is false on timeout.
    return logged_.wait_for(lock, timeout, [&] {
        return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
            return line.find(fragment) != std::string::npos;
        });
    });
}

unsigned long RecordingDriverLog::numberAfter(std::string_view prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The last matching line wins, so a later announcement replaces an earlier one.
    const auto line = std::find_if(lines_.rbegin(), lines_.rend(), [&](const std::string& text) {
        return text.starts_with(prefix);
    });
    // stoul reads the leading digits and ignores what follows; "...port 27016" gives 27016, and no
    // matching line gives 0.
    return line == lines_.rend() ? 0 : std::stoul(line->substr(prefix.size()));
}

int controlApiPort(const RecordingDriverLog& driverLog) {
    // The prefix must match the driver's log text exactly, or the result is 0 even when the server
    // listens.
    return static_cast<int>(driverLog.numberAfter("Korvel: HTTP server listening on port "));
}

template <typename T>
T FakeSettings::get(const char* section, const char* key, vr::EVRSettingsError* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A null section or key is looked up as the empty string.
    const auto it = entries_.find({section != nullptr ? section : "", key != nullptr ? key : ""});
    // A key made to fail by failKey takes precedence over any stored value. The caller gets the
    // configured error, plus failedValue when that holds this type, else a default T.
    if (it != entries_.end() && it->second.error != vr::VRSettingsError_None) {
        setError(error, it->second.error);
        const Value& failed = it->second.failedValue;
        return std::holds_alternative<T>(failed) ? std::get<T>(failed) : T{};
    }
    // A missing key and a key stored as another type both report UnsetSettingHasNoDefault. For
    // example, GetFloat on a key set with setBool returns 0.0f.
    if (it == entries_.end() || !std::holds_alternative<T>(it->second.value)) {
        setError(error, vr::VRSettingsError_UnsetSettingHasNoDefault);
        return T{};
    }
    setError(error, vr::VRSettingsError_None);
    return std::get<T>(it->second.value);
}

template <typename T>
void FakeSettings::set(const std::string& section, const std::string& key, T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only value changes, so a key made to fail earlier keeps failing after set.
    entries_[{section, key}].value = value;
}

bool FakeSettings::GetBool(const char* pchSection, const char* pchSettingsKey,
                           vr::EVRSettingsError* peError) {
    return get<bool>(pchSection, pchSettingsKey, peError);
}

int32_t FakeSettings::GetInt32(const char* pchSection, const char* pchSettingsKey,
                               vr::EVRSettingsError* peError) {
    return get<int32_t>(pchSection, pchSettingsKey, peError);
}

float FakeSettings::GetFloat(const char* pchSection, const char* pchSettingsKey,
                             vr::EVRSettingsError* peError) {
    return get<float>(pchSection, pchSettingsKey, peError);
}

// Records itself as unexpected and returns an empty name.
const char* FakeSettings::GetSettingsErrorNameFromEnum(vr::EVRSettingsError) {
    unexpected_.record("IVRSettings::GetSettingsErrorNameFromEnum");
    return "";
}

// The setters record themselves and report success without storing anything, so the getters still
// see only what the test set.
void FakeSettings::SetBool(const char*, const char*, bool, vr::EVRSettingsError* peError) {
    unexpected_.record("IVRSettings::SetBool");
    setError(peError, vr::VRSettingsError_None);
}

void FakeSettings::SetInt32(const char*, const char*, int32_t, vr::EVRSettingsError* peError) {
    unexpected_.record("IVRSettings::SetInt32");
    setError(peError, vr::VRSettingsError_None);
}

void FakeSettings::SetFloat(const char*, const char*, float, vr::EVRSettingsError* peError) {
    unexpected_.record("IVRSettings::SetFloat");
    setError(peError, vr::VRSettingsError_None);
}

void FakeSettings::SetString(const char*, const char*, const char*, vr::EVRSettingsError* peError) {
    unexpected_.record("IVRSettings::SetString");
    setError(peError, vr::VRSettingsError_None);
}

// No storage backs GetString: it records the call, empties the buffer and reports the setting as
// unset.
void FakeSettings::GetString(const char*, const char*, char* pchValue, uint32_t unValueLen,
                             vr::EVRSettingsError* peError) {
    unexpected_.record("IVRSettings::GetString");
    clearText(pchValue, unValueLen);
    setError(peError, vr::VRSettingsError_UnsetSettingHasNoDefault);
}

void FakeSettings::RemoveSection(const char*, vr::EVRSettingsError* peError) {
    unexpected_.record("IVRSettings::RemoveSection");
    setError(peError, vr::VRSettingsError_None);
}

void FakeSettings::RemoveKeyInSection(const char*, const char*, vr::EVRSettingsError* peError) {
    unexpected_.record("IVRSettings::RemoveKeyInSection");
    setError(peError, vr::VRSettingsError_None);
}

void FakeSettings::setBool(const std::string& section, const std::string& key, bool value) {
    set(section, key, value);
}

void FakeSettings::setInt32(const std::string& section, const std::string& key, int32_t value) {
    set(section, key, value);
}

void FakeSettings::setFloat(const std::string& section, const std::string& key, float value) {
    set(section, key, value);
}

// Creates the entry if it is absent, so the key reports the error even if it never had a value.
void FakeSettings::failKey(const std::string& section, const std::string& key,
                           vr::EVRSettingsError error, Value failedValue) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = entries_[{section, key}];
    entry.error = error;
    entry.failedValue = failedValue;
}

vr::PropertyContainerHandle_t FakeProperties::TrackedDeviceToPropertyContainer(
    vr::TrackedDeviceIndex_t nDevice) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Devices never given a container map to k_ulInvalidPropertyContainer.
    const auto it = containers_.find(nDevice);
    return it == containers_.end() ? vr::k_ulInvalidPropertyContainer : it->second;
}

vr::ETrackedPropertyError FakeProperties::ReadPropertyBatch(vr::PropertyContainerHandle_t,
                                                            vr::PropertyRead_t*, uint32_t) {
    unexpected_.record("IVRProperties::ReadPropertyBatch");
    return vr::TrackedProp_Success;
}

vr::ETrackedPropertyError FakeProperties::WritePropertyBatch(vr::PropertyContainerHandle_t,
                                                             vr::PropertyWrite_t*, uint32_t) {
    unexpected_.record("IVRProperties::WritePropertyBatch");
    return vr::TrackedProp_Success;
}

const char* FakeProperties::GetPropErrorNameFromEnum(vr::ETrackedPropertyError) {
    unexpected_.record("IVRProperties::GetPropErrorNameFromEnum");
    return "";
}

void FakeProperties::setContainer(vr::TrackedDeviceIndex_t device,
                                  vr::PropertyContainerHandle_t container) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Passing the invalid handle removes the mapping, which gives the same answer as never setting
    // it.
    if (container == vr::k_ulInvalidPropertyContainer) {
        containers_.erase(device);
    } else {
        containers_[device] = container;
    }
}

// remaining counts the calls still to fail. After failCreates(error, 2), two calls fail and the
// failure then clears itself. With 0 it never counts down and every call fails until
// clearFailures.
vr::EVRInputError FakeDriverInput::takeFailure(std::optional<Failure>& failure) {
    if (!failure) {
        return vr::VRInputError_None;
    }
    const vr::EVRInputError error = failure->error;
    if (failure->remaining > 0 && --failure->remaining == 0) {
        failure.reset();
    }
    return error;
}

void FakeDriverInput::append(Call call) {
    // index and at are filled here, so callers pass placeholders; every caller holds mutex_
    // already.
    call.index = timeline_.size();
    call.at = std::chrono::steady_clock::now();
    timeline_.push_back(std::move(call));
    recorded_.notify_all();
}

vr::EVRInputError FakeDriverInput::CreateBooleanComponent(vr::PropertyContainerHandle_t ulContainer,
                                                          const char* pchName,
                                                          vr::VRInputComponentHandle_t* pHandle) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An injected failure is consumed before the arguments are checked, so it counts down even on
    // a call that would have been invalid anyway.
    vr::EVRInputError error = takeFailure(createFailure_);
    if (error == vr::VRInputError_None && (pchName == nullptr || pHandle == nullptr)) {
        error = vr::VRInputError_InvalidParam;
    }
    vr::VRInputComponentHandle_t handle = vr::k_ulInvalidInputComponentHandle;
    if (error == vr::VRInputError_None) {
        // Handles run 1, 2, 3… over successful creates, since a failed create inserts nothing;
        // handles_.size() + 1 is therefore never an issued handle.
        handle = handles_.size() + 1;
        handles_.insert(handle);
    }
    // On failure the out-parameter receives the invalid handle.
    if (pHandle != nullptr) {
        *pHandle = handle;
    }
    // Every create, failed or not, enters the timeline with its error.
    append({.kind = Call::Kind::Create,
            .index = 0,
            .at = {},
            .container = ulContainer,
            .name = pchName != nullptr ? pchName : "",
            .handle = handle,
            .value = false,
            .timeOffset = 0.0,
            .error = error});
    return error;
}

vr::EVRInputError FakeDriverInput::UpdateBooleanComponent(vr::VRInputComponentHandle_t ulComponent,
                                                          bool bNewValue, double fTimeOffset) {
    std::lock_guard<std::mutex> lock(mutex_);
    vr::EVRInputError error = takeFailure(updateFailure_);
    // Only handles this fake issued are accepted.
    if (error == vr::VRInputError_None && handles_.count(ulComponent) == 0) {
        error = vr::VRInputError_InvalidHandle;
    }
    append({.kind = Call::Kind::Update,
            .index = 0,
            .at = {},
            .container = vr::k_ulInvalidPropertyContainer,
            .name = {},
            .handle = ulComponent,
            .value = bNewValue,
            .timeOffset = fTimeOffset,
            .error = error});
    return error;
}

vr::EVRInputError FakeDriverInput::CreateScalarComponent(vr::PropertyContainerHandle_t, const char*,
                                                         vr::VRInputComponentHandle_t* pHandle,
                                                         vr::EVRScalarType, vr::EVRScalarUnits) {
    // The other component kinds record the call, set any handle out-parameter to invalid and
    // report success.
    unexpected_.record("IVRDriverInput::CreateScalarComponent");
    clearHandle(pHandle);
    return vr::VRInputError_None;
}

vr::EVRInputError FakeDriverInput::UpdateScalarComponent(vr::VRInputComponentHandle_t, float,
                                                         double) {
    unexpected_.record("IVRDriverInput::UpdateScalarComponent");
    return vr::VRInputError_None;
}

vr::EVRInputError FakeDriverInput::CreateHapticComponent(vr::PropertyContainerHandle_t, const char*,
                                                         vr::VRInputComponentHandle_t* pHandle) {
    unexpected_.record("IVRDriverInput::CreateHapticComponent");
    clearHandle(pHandle);
    return vr::VRInputError_None;
}

vr::EVRInputError FakeDriverInput::CreateSkeletonComponent(vr::PropertyContainerHandle_t,
                                                           const char*, const char*, const char*,
                                                           vr::EVRSkeletalTrackingLevel,
                                                           const vr::VRBoneTransform_t*, uint32_t,
                                                           vr::VRInputComponentHandle_t* pHandle) {
    unexpected_.record("IVRDriverInput::CreateSkeletonComponent");
    clearHandle(pHandle);
    return vr::VRInputError_None;
}

vr::EVRInputError FakeDriverInput::UpdateSkeletonComponent(vr::VRInputComponentHandle_t,
                                                           vr::EVRSkeletalMotionRange,
                                                           const vr::VRBoneTransform_t*, uint32_t) {
    unexpected_.record("IVRDriverInput::UpdateSkeletonComponent");
    return vr::VRInputError_None;
}

// A new failure replaces any pending one of the same kind, along with its remaining count.
void FakeDriverInput::failCreates(vr::EVRInputError error, unsigned times) {
    std::lock_guard<std::mutex> lock(mutex_);
    createFailure_ = Failure{error, times};
}

void FakeDriverInput::failUpdates(vr::EVRInputError error, unsigned times) {
    std::lock_guard<std::mutex> lock(mutex_);
    updateFailure_ = Failure{error, times};
}

void FakeDriverInput::clearFailures() {
    std::lock_guard<std::mutex> lock(mutex_);
    createFailure_.reset();
    updateFailure_.reset();
}

std::vector<FakeDriverInput::Call> FakeDriverInput::timeline() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timeline_;
}

std::optional<FakeDriverInput::Call> FakeDriverInput::waitFor(
    const std::function<bool(const Call&)>& matches, std::chrono::milliseconds timeout,
    std::size_t fromIndex) const {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<Call> found;
    // The scan restarts at fromIndex on each wake-up, so it returns the first match at or after
    // fromIndex, including calls recorded before the wait. found stays empty on timeout.
    recorded_.wait_for(lock, timeout, [&] {
        for (std::size_t i = fromIndex; i < timeline_.size(); ++i) {
            if (matches(timeline_[i])) {
                found = timeline_[i];
                return true;
            }
        }
        return false;
    });
    return found;
}

std::optional<FakeDriverInput::Call> FakeDriverInput::waitForUpdate(
    bool value, std::chrono::milliseconds timeout, std::size_t fromIndex) const {
    return waitFor(
        [value](const Call& call) {
            // Only successful updates count, so an update failed through failUpdates does not end
            // a wait for that value.
            return call.kind == Call::Kind::Update && call.error == vr::VRInputError_None &&
                   call.value == value;
        },
        timeout, fromIndex);
}

bool FakeServerDriverHost::PollNextEvent(vr::VREvent_t* pEvent, uint32_t uncbVREvent) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (events_.empty() || pEvent == nullptr) {
        return false;
    }
    // A buffer smaller than VREvent_t receives only its first uncbVREvent bytes, and the event is
    // removed either way.
    std::memcpy(pEvent, &events_.front(),
                std::min<std::size_t>(uncbVREvent, sizeof(vr::VREvent_t)));
    events_.pop_front();
    return true;
}

bool FakeServerDriverHost::TrackedDeviceAdded(const char*, vr::ETrackedDeviceClass,
                                              vr::ITrackedDeviceServerDriver*) {
    unexpected_.record("IVRServerDriverHost::TrackedDeviceAdded");
    return false;
}

void FakeServerDriverHost::TrackedDevicePoseUpdated(uint32_t, const vr::DriverPose_t&, uint32_t) {
    unexpected_.record("IVRServerDriverHost::TrackedDevicePoseUpdated");
}

void FakeServerDriverHost::VsyncEvent(double) {
    unexpected_.record("IVRServerDriverHost::VsyncEvent");
}

void FakeServerDriverHost::VendorSpecificEvent(uint32_t, vr::EVREventType,
                                               const vr::VREvent_Data_t&, double) {
    unexpected_.record("IVRServerDriverHost::VendorSpecificEvent");
}

bool FakeServerDriverHost::IsExiting() {
    unexpected_.record("IVRServerDriverHost::IsExiting");
    return false;
}

void FakeServerDriverHost::GetRawTrackedDevicePoses(float, vr::TrackedDevicePose_t*, uint32_t) {
    unexpected_.record("IVRServerDriverHost::GetRawTrackedDevicePoses");
}

void FakeServerDriverHost::RequestRestart(const char*, const char*, const char*, const char*) {
    unexpected_.record("IVRServerDriverHost::RequestRestart");
}

uint32_t FakeServerDriverHost::GetFrameTimings(vr::Compositor_FrameTiming*, uint32_t) {
    unexpected_.record("IVRServerDriverHost::GetFrameTimings");
    return 0;
}

void FakeServerDriverHost::SetDisplayEyeToHead(uint32_t, const vr::HmdMatrix34_t&,
                                               const vr::HmdMatrix34_t&) {
    unexpected_.record("IVRServerDriverHost::SetDisplayEyeToHead");
}

void FakeServerDriverHost::SetDisplayProjectionRaw(uint32_t, const vr::HmdRect2_t&,
                                                   const vr::HmdRect2_t&) {
    unexpected_.record("IVRServerDriverHost::SetDisplayProjectionRaw");
}

void FakeServerDriverHost::SetRecommendedRenderTargetSize(uint32_t, uint32_t, uint32_t) {
    unexpected_.record("IVRServerDriverHost::SetRecommendedRenderTargetSize");
}

// Events come back out of PollNextEvent in the order they were queued.
void FakeServerDriverHost::queueEvent(const vr::VREvent_t& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
}

std::size_t FakeServerDriverHost::queuedEvents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
}

// The driver manager and resources fakes keep no state: each call records itself and returns zero,
// an invalid handle or an empty buffer.
uint32_t FakeDriverManager::GetDriverCount() const {
    unexpected_.record("IVRDriverManager::GetDriverCount");
    return 0;
}

uint32_t FakeDriverManager::GetDriverName(vr::DriverId_t, char* pchValue, uint32_t unBufferSize) {
    unexpected_.record("IVRDriverManager::GetDriverName");
    clearText(pchValue, unBufferSize);
    return 0;
}

vr::DriverHandle_t FakeDriverManager::GetDriverHandle(const char*) {
    unexpected_.record("IVRDriverManager::GetDriverHandle");
    return vr::k_ulInvalidPropertyContainer;
}

bool FakeDriverManager::IsEnabled(vr::DriverId_t) const {
    unexpected_.record("IVRDriverManager::IsEnabled");
    return false;
}

uint32_t FakeResources::LoadSharedResource(const char*, char*, uint32_t) {
    unexpected_.record("IVRResources::LoadSharedResource");
    return 0;
}

uint32_t FakeResources::GetResourceFullPath(const char*, const char*, char* pchPathBuffer,
                                            uint32_t unBufferLen) {
    unexpected_.record("IVRResources::GetResourceFullPath");
    clearText(pchPathBuffer, unBufferLen);
    return 0;
}

// Interface versions listed in missing are answered as not found.
FakeVrRuntime::FakeVrRuntime(std::set<std::string> missing) : missing_(std::move(missing)) {}

void* FakeVrRuntime::GetGenericInterface(const char* pchInterfaceVersion,
                                         vr::EVRInitError* peError) {
    const std::string version = pchInterfaceVersion != nullptr ? pchInterfaceVersion : "";
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Every request is recorded, including ones answered with not found.
        requested_.push_back(version);
    }
    // Keyed by the SDK's own version constants, each served as the interface it names.
    const std::pair<const char*, void*> served[] = {
        {vr::IVRDriverLog_Version, static_cast<vr::IVRDriverLog*>(&driverLog)},
        {vr::IVRSettings_Version, static_cast<vr::IVRSettings*>(&settings)},
        {vr::IVRProperties_Version, static_cast<vr::IVRProperties*>(&properties)},
        {vr::IVRDriverInput_Version, static_cast<vr::IVRDriverInput*>(&driverInput)},
        {vr::IVRServerDriverHost_Version, static_cast<vr::IVRServerDriverHost*>(&serverDriverHost)},
        {vr::IVRDriverManager_Version, static_cast<vr::IVRDriverManager*>(&driverManager)},
        {vr::IVRResources_Version, static_cast<vr::IVRResources*>(&resources)},
    };
    for (const auto& [name, pointer] : served) {
        // Versions match only by exact text. A version listed in missing_ falls through to
        // InterfaceNotFound, just like an unknown one.
        if (version == name && missing_.count(version) == 0) {
            if (peError != nullptr) {
                *peError = vr::VRInitError_None;
            }
            // The pointer was converted to the interface type before being stored as void*, so the
            // caller can cast it straight back to that interface.
            return pointer;
        }
    }
    if (peError != nullptr) {
        *peError = vr::VRInitError_Init_InterfaceNotFound;
    }
    return nullptr;
}

std::vector<std::string> FakeVrRuntime::requestedInterfaces() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requested_;
}

}  // namespace korvel::testing
