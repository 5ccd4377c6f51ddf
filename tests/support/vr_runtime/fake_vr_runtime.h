// A stand-in for the VR runtime, written against Valve's OpenVR driver header: a driver context
// that serves an implementation of every interface a server driver is given. The methods the
// system calls work on state the test controls (settings, property containers, events, boolean
// inputs, the driver log); every other method is a no-op that records its name, so that a test can
// see the system call nothing else. Every method is thread-safe: the driver calls them from its own
// threads while the test reads and changes the state from another.
#pragma once

#include <openvr_driver.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace korvel::testing {

// The no-op methods called so far, by name ("IVRSettings::SetBool"), shared by one runtime's fakes.
class UnexpectedCalls {
  public:
    void record(const char* method);
    std::vector<std::string> names() const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> names_;
};

class RecordingDriverLog final : public vr::IVRDriverLog {
  public:
    void Log(const char* pchLogMessage) override;

    std::vector<std::string> lines() const;
    // Waits until a line containing the fragment has been logged; false on time-out.
    bool waitForLine(std::string_view fragment, std::chrono::milliseconds timeout) const;
    // The decimal number right after the prefix on the last line that begins with it, as the
    // driver announces a port or a rate; 0 when no line does.
    unsigned long numberAfter(std::string_view prefix) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable logged_;
    std::vector<std::string> lines_;
};

// The port of the control API that the driver's log announces; 0 when none does.
int controlApiPort(const RecordingDriverLog& driverLog);

// Settings by section and key. A key that holds no value of the type asked for answers that
// type's zero value with VRSettingsError_UnsetSettingHasNoDefault; a failing key answers its error
// with the value given for the failure when that is of the type asked for, else the zero value,
// whatever the key holds.
class FakeSettings final : public vr::IVRSettings {
  public:
    using Value = std::variant<std::monostate, bool, int32_t, float>;

    explicit FakeSettings(UnexpectedCalls& unexpected) : unexpected_(unexpected) {}

    bool GetBool(const char* pchSection, const char* pchSettingsKey,
                 vr::EVRSettingsError* peError) override;
    int32_t GetInt32(const char* pchSection, const char* pchSettingsKey,
                     vr::EVRSettingsError* peError) override;
    float GetFloat(const char* pchSection, const char* pchSettingsKey,
                   vr::EVRSettingsError* peError) override;

    const char* GetSettingsErrorNameFromEnum(vr::EVRSettingsError eError) override;
    void SetBool(const char* pchSection, const char* pchSettingsKey, bool bValue,
                 vr::EVRSettingsError* peError) override;
    void SetInt32(const char* pchSection, const char* pchSettingsKey, int32_t nValue,
                  vr::EVRSettingsError* peError) override;
    void SetFloat(const char* pchSection, const char* pchSettingsKey, float flValue,
                  vr::EVRSettingsError* peError) override;
    void SetString(const char* pchSection, const char* pchSettingsKey, const char* pchValue,
                   vr::EVRSettingsError* peError) override;
    void GetString(const char* pchSection, const char* pchSettingsKey, char* pchValue,
                   uint32_t unValueLen, vr::EVRSettingsError* peError) override;
    void RemoveSection(const char* pchSection, vr::EVRSettingsError* peError) override;
    void RemoveKeyInSection(const char* pchSection, const char* pchSettingsKey,
                            vr::EVRSettingsError* peError) override;

    void setBool(const std::string& section, const std::string& key, bool value);
    void setInt32(const std::string& section, const std::string& key, int32_t value);
    void setFloat(const std::string& section, const std::string& key, float value);
    // Reads of the key fail with the error from now on, answering failedValue along with it (a
    // runtime may write a value it does not vouch for); VRSettingsError_None ends that.
    void failKey(const std::string& section, const std::string& key, vr::EVRSettingsError error,
                 Value failedValue = {});

  private:
    using Key = std::pair<std::string, std::string>;
    struct Entry {
        Value value;
        vr::EVRSettingsError error = vr::VRSettingsError_None;
        Value failedValue;
    };

    template <typename T>
    T get(const char* section, const char* key, vr::EVRSettingsError* error);
    template <typename T>
    void set(const std::string& section, const std::string& key, T value);

    UnexpectedCalls& unexpected_;
    std::mutex mutex_;
    std::map<Key, Entry> entries_;
};

// Devices have no property container (0) until the test gives them one, as a headset that the
// runtime has not added yet.
class FakeProperties final : public vr::IVRProperties {
  public:
    explicit FakeProperties(UnexpectedCalls& unexpected) : unexpected_(unexpected) {}

    vr::PropertyContainerHandle_t TrackedDeviceToPropertyContainer(
        vr::TrackedDeviceIndex_t nDevice) override;

    vr::ETrackedPropertyError ReadPropertyBatch(vr::PropertyContainerHandle_t ulContainerHandle,
                                                vr::PropertyRead_t* pBatch,
                                                uint32_t unBatchEntryCount) override;
    vr::ETrackedPropertyError WritePropertyBatch(vr::PropertyContainerHandle_t ulContainerHandle,
                                                 vr::PropertyWrite_t* pBatch,
                                                 uint32_t unBatchEntryCount) override;
    const char* GetPropErrorNameFromEnum(vr::ETrackedPropertyError error) override;

    // 0 takes the container away again.
    void setContainer(vr::TrackedDeviceIndex_t device, vr::PropertyContainerHandle_t container);

  private:
    UnexpectedCalls& unexpected_;
    std::mutex mutex_;
    std::map<vr::TrackedDeviceIndex_t, vr::PropertyContainerHandle_t> containers_;
};

// Boolean input components, with a timeline of every create and update call.
class FakeDriverInput final : public vr::IVRDriverInput {
  public:
    struct Call {
        enum class Kind { Create, Update };
        Kind kind;
        std::size_t index;  // position in the timeline
        std::chrono::steady_clock::time_point at;
        vr::PropertyContainerHandle_t container;  // creates only
        std::string name;                         // creates only
        vr::VRInputComponentHandle_t handle;      // the handle handed out (0 on failure) or updated
        bool value;                               // updates only
        double timeOffset;                        // updates only
        vr::EVRInputError error;                  // what the call returned
    };

    explicit FakeDriverInput(UnexpectedCalls& unexpected) : unexpected_(unexpected) {}

    // Handles count from 1 in the order of successful creates; a failed create stores 0.
    vr::EVRInputError CreateBooleanComponent(vr::PropertyContainerHandle_t ulContainer,
                                             const char* pchName,
                                             vr::VRInputComponentHandle_t* pHandle) override;
    // A handle that no create handed out fails with VRInputError_InvalidHandle.
    vr::EVRInputError UpdateBooleanComponent(vr::VRInputComponentHandle_t ulComponent,
                                             bool bNewValue, double fTimeOffset) override;

    vr::EVRInputError CreateScalarComponent(vr::PropertyContainerHandle_t ulContainer,
                                            const char* pchName,
                                            vr::VRInputComponentHandle_t* pHandle,
                                            vr::EVRScalarType eType,
                                            vr::EVRScalarUnits eUnits) override;
    vr::EVRInputError UpdateScalarComponent(vr::VRInputComponentHandle_t ulComponent,
                                            float fNewValue, double fTimeOffset) override;
    vr::EVRInputError CreateHapticComponent(vr::PropertyContainerHandle_t ulContainer,
                                            const char* pchName,
                                            vr::VRInputComponentHandle_t* pHandle) override;
    vr::EVRInputError CreateSkeletonComponent(vr::PropertyContainerHandle_t ulContainer,
                                              const char* pchName, const char* pchSkeletonPath,
                                              const char* pchBasePosePath,
                                              vr::EVRSkeletalTrackingLevel eSkeletalTrackingLevel,
                                              const vr::VRBoneTransform_t* pGripLimitTransforms,
                                              uint32_t unGripLimitTransformCount,
                                              vr::VRInputComponentHandle_t* pHandle) override;
    vr::EVRInputError UpdateSkeletonComponent(vr::VRInputComponentHandle_t ulComponent,
                                              vr::EVRSkeletalMotionRange eMotionRange,
                                              const vr::VRBoneTransform_t* pTransforms,
                                              uint32_t unTransformCount) override;

    // The next `times` creates or updates (0: every one until clearFailures) return the error
    // instead of doing their work.
    void failCreates(vr::EVRInputError error, unsigned times = 0);
    void failUpdates(vr::EVRInputError error, unsigned times = 0);
    void clearFailures();

    std::vector<Call> timeline() const;
    // Waits until the timeline holds, at or after fromIndex, a call that matches; returns the
    // first such call, or nothing on time-out.
    std::optional<Call> waitFor(const std::function<bool(const Call&)>& matches,
                                std::chrono::milliseconds timeout, std::size_t fromIndex = 0) const;
    // The same for an accepted update to the value.
    std::optional<Call> waitForUpdate(bool value, std::chrono::milliseconds timeout,
                                      std::size_t fromIndex = 0) const;

  private:
    struct Failure {
        vr::EVRInputError error = vr::VRInputError_None;
        unsigned remaining = 0;  // 0: until cleared
    };

    // Callers hold the mutex.
    static vr::EVRInputError takeFailure(std::optional<Failure>& failure);
    void append(Call call);

    UnexpectedCalls& unexpected_;
    mutable std::mutex mutex_;
    mutable std::condition_variable recorded_;
    std::vector<Call> timeline_;
    std::set<vr::VRInputComponentHandle_t> handles_;
    std::optional<Failure> createFailure_;
    std::optional<Failure> updateFailure_;
};

// Hands out queued events, oldest first.
class FakeServerDriverHost final : public vr::IVRServerDriverHost {
  public:
    explicit FakeServerDriverHost(UnexpectedCalls& unexpected) : unexpected_(unexpected) {}

    // Copies at most uncbVREvent bytes of the next event; false, taking nothing, when none is
    // queued or the event pointer is null.
    bool PollNextEvent(vr::VREvent_t* pEvent, uint32_t uncbVREvent) override;

    bool TrackedDeviceAdded(const char* pchDeviceSerialNumber, vr::ETrackedDeviceClass eDeviceClass,
                            vr::ITrackedDeviceServerDriver* pDriver) override;
    void TrackedDevicePoseUpdated(uint32_t unWhichDevice, const vr::DriverPose_t& newPose,
                                  uint32_t unPoseStructSize) override;
    void VsyncEvent(double vsyncTimeOffsetSeconds) override;
    void VendorSpecificEvent(uint32_t unWhichDevice, vr::EVREventType eventType,
                             const vr::VREvent_Data_t& eventData, double eventTimeOffset) override;
    bool IsExiting() override;
    void GetRawTrackedDevicePoses(float fPredictedSecondsFromNow,
                                  vr::TrackedDevicePose_t* pTrackedDevicePoseArray,
                                  uint32_t unTrackedDevicePoseArrayCount) override;
    void RequestRestart(const char* pchLocalizedReason, const char* pchExecutableToStart,
                        const char* pchArguments, const char* pchWorkingDirectory) override;
    uint32_t GetFrameTimings(vr::Compositor_FrameTiming* pTiming, uint32_t nFrames) override;
    void SetDisplayEyeToHead(uint32_t unWhichDevice, const vr::HmdMatrix34_t& eyeToHeadLeft,
                             const vr::HmdMatrix34_t& eyeToHeadRight) override;
    void SetDisplayProjectionRaw(uint32_t unWhichDevice, const vr::HmdRect2_t& eyeLeft,
                                 const vr::HmdRect2_t& eyeRight) override;
    void SetRecommendedRenderTargetSize(uint32_t unWhichDevice, uint32_t nWidth,
                                        uint32_t nHeight) override;

    void queueEvent(const vr::VREvent_t& event);
    std::size_t queuedEvents() const;

  private:
    UnexpectedCalls& unexpected_;
    mutable std::mutex mutex_;
    std::deque<vr::VREvent_t> events_;
};

// The system only needs these two to exist.
class FakeDriverManager final : public vr::IVRDriverManager {
  public:
    explicit FakeDriverManager(UnexpectedCalls& unexpected) : unexpected_(unexpected) {}

    uint32_t GetDriverCount() const override;
    uint32_t GetDriverName(vr::DriverId_t nDriver, char* pchValue, uint32_t unBufferSize) override;
    vr::DriverHandle_t GetDriverHandle(const char* pchDriverName) override;
    bool IsEnabled(vr::DriverId_t nDriver) const override;

  private:
    UnexpectedCalls& unexpected_;
};

class FakeResources final : public vr::IVRResources {
  public:
    explicit FakeResources(UnexpectedCalls& unexpected) : unexpected_(unexpected) {}

    uint32_t LoadSharedResource(const char* pchResourceName, char* pchBuffer,
                                uint32_t unBufferLen) override;
    uint32_t GetResourceFullPath(const char* pchResourceName, const char* pchResourceTypeDirectory,
                                 char* pchPathBuffer, uint32_t unBufferLen) override;

  private:
    UnexpectedCalls& unexpected_;
};

class FakeVrRuntime final : public vr::IVRDriverContext {
  public:
    static constexpr vr::DriverHandle_t kDriverHandle = 1;

    // Interfaces named in missing (by version string) are not served.
    explicit FakeVrRuntime(std::set<std::string> missing = {});

    void* GetGenericInterface(const char* pchInterfaceVersion, vr::EVRInitError* peError) override;
    vr::DriverHandle_t GetDriverHandle() override { return kDriverHandle; }

    // Version strings in the order the driver asked for them.
    std::vector<std::string> requestedInterfaces() const;
    // The no-op methods that were called, in order.
    std::vector<std::string> unexpectedCalls() const { return unexpected_.names(); }

  private:
    UnexpectedCalls unexpected_;  // first: the fakes below keep a reference to it

  public:
    RecordingDriverLog driverLog;
    FakeSettings settings{unexpected_};
    FakeProperties properties{unexpected_};
    FakeDriverInput driverInput{unexpected_};
    FakeServerDriverHost serverDriverHost{unexpected_};
    FakeDriverManager driverManager{unexpected_};
    FakeResources resources{unexpected_};

  private:
    const std::set<std::string> missing_;
    mutable std::mutex mutex_;
    std::vector<std::string> requested_;
};

// Makes a fake runtime the module's driver context, through the SDK's own set-up, for the
// lifetime of the object.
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
