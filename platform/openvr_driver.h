// The subset of the OpenVR driver API that Korvel calls, with the SDK's names, slot order and
// version strings, so that the SDK's own header can take its place: define
// KORVEL_USE_OPENVR_SDK and put the SDK's headers on the include path.
#pragma once

#if defined(KORVEL_USE_OPENVR_SDK)
#include <openvr_driver.h>
#else

#include <cstdint>

namespace vr {

// Device indices are plain 32-bit numbers; index 0 always names the head-mounted display.
typedef uint32_t TrackedDeviceIndex_t;
static const TrackedDeviceIndex_t k_unTrackedDeviceIndex_Hmd = 0;

// Property containers and driver handles share one 64-bit handle type, and 0 is the value reserved
// for no container.
typedef uint64_t PropertyContainerHandle_t;
static const PropertyContainerHandle_t k_ulInvalidPropertyContainer = 0;
typedef PropertyContainerHandle_t DriverHandle_t;

typedef uint64_t VRInputComponentHandle_t;
// CreateBooleanComponent fills in a handle of this type; 0 means no component was made.
static const VRInputComponentHandle_t k_ulInvalidInputComponentHandle = 0;

enum EVREventType {
    VREvent_None = 0,
    VREvent_TrackedDeviceDeactivated = 101,
};

struct VREvent_Reserved_t {
    uint64_t reserved0;
    uint64_t reserved1;
    uint64_t reserved2;
    uint64_t reserved3;
    uint64_t reserved4;
    uint64_t reserved5;
};

// The event payload; Korvel reads none of its members.
typedef union {
    VREvent_Reserved_t reserved;
} VREvent_Data_t;

// The runtime is told this struct's size through PollNextEvent's size argument, which is why the
// data member has to stay at the end.
struct VREvent_t {
    uint32_t eventType;
    TrackedDeviceIndex_t trackedDeviceIndex;
    float eventAgeSeconds;
    VREvent_Data_t data;  // must stay last: the runtime may send a larger payload
};

enum EVRInitError {
    VRInitError_None = 0,
    VRInitError_Unknown = 1,
    VRInitError_Init_InterfaceNotFound = 105,
    VRInitError_Init_InvalidInterface = 106,
    VRInitError_Driver_Failed = 200,
};

enum EVRSettingsError {
    VRSettingsError_None = 0,
    VRSettingsError_IPCFailed = 1,
    VRSettingsError_WriteFailed = 2,
    VRSettingsError_ReadFailed = 3,
    VRSettingsError_JsonParseFailed = 4,
    VRSettingsError_UnsetSettingHasNoDefault = 5,
    VRSettingsError_AccessDenied = 6,
};

enum EVRInputError {
    VRInputError_None = 0,
    VRInputError_NameNotFound = 1,
    VRInputError_WrongType = 2,
    VRInputError_InvalidHandle = 3,
    VRInputError_InvalidParam = 4,
    VRInputError_NoSteam = 5,
    VRInputError_MaxCapacityReached = 6,
    VRInputError_IPCError = 7,
    VRInputError_NoActiveActionSet = 8,
    VRInputError_InvalidDevice = 9,
    VRInputError_InvalidSkeleton = 10,
    VRInputError_InvalidBoneCount = 11,
    VRInputError_InvalidCompressedData = 12,
    VRInputError_NoData = 13,
    VRInputError_BufferTooSmall = 14,
    VRInputError_MismatchedActionManifest = 15,
    VRInputError_MissingSkeletonData = 16,
    VRInputError_InvalidBoneIndex = 17,
    VRInputError_InvalidPriority = 18,
    VRInputError_PermissionDenied = 19,
    VRInputError_InvalidRenderModel = 20,
};

// GetGenericInterface looks up an interface by its version string and returns it untyped. The
// caller casts it to the interface that version names and checks the error written through
// peError.
class IVRDriverContext {
  public:
    virtual void* GetGenericInterface(const char* pchInterfaceVersion,
                                      EVRInitError* peError = nullptr) = 0;
    virtual DriverHandle_t GetDriverHandle() = 0;
};

// The runtime calls these methods through the vtable, so their declaration order is their slot
// order. Inserting, removing or reordering a virtual method would make the runtime call the wrong
// one.
class IServerTrackedDeviceProvider {
  public:
    virtual EVRInitError Init(IVRDriverContext* pDriverContext) = 0;
    virtual void Cleanup() = 0;
    virtual const char* const* GetInterfaceVersions() = 0;
    virtual void RunFrame() = 0;
    virtual bool ShouldBlockStandbyMode() = 0;
    virtual void EnterStandby() = 0;
    virtual void LeaveStandby() = 0;
};
// The runtime compares this string against the versions the provider reports, so it has to match
// the interface declared above exactly.
static const char* const IServerTrackedDeviceProvider_Version = "IServerTrackedDeviceProvider_004";

class IVRSettings {
  public:
    virtual bool GetBool(const char* pchSection, const char* pchSettingsKey,
                         EVRSettingsError* peError = nullptr) = 0;
    virtual int32_t GetInt32(const char* pchSection, const char* pchSettingsKey,
                             EVRSettingsError* peError = nullptr) = 0;
    virtual float GetFloat(const char* pchSection, const char* pchSettingsKey,
                           EVRSettingsError* peError = nullptr) = 0;
};
// Each of these version strings is the key CachedDriverInterface passes to GetGenericInterface,
// and a string the runtime does not serve leaves that interface null.
static const char* const IVRSettings_Version = "IVRSettings_003";

class IVRProperties {
  public:
    virtual PropertyContainerHandle_t TrackedDeviceToPropertyContainer(
        TrackedDeviceIndex_t nDevice) = 0;
};
static const char* const IVRProperties_Version = "IVRProperties_001";

class IVRDriverInput {
  public:
    virtual EVRInputError CreateBooleanComponent(PropertyContainerHandle_t ulContainer,
                                                 const char* pchName,
                                                 VRInputComponentHandle_t* pHandle) = 0;
    virtual EVRInputError UpdateBooleanComponent(VRInputComponentHandle_t ulComponent,
                                                 bool bNewValue, double fTimeOffset) = 0;
};
static const char* const IVRDriverInput_Version = "IVRDriverInput_003";

class IVRDriverLog {
  public:
    virtual void Log(const char* pchLogMessage) = 0;
};
static const char* const IVRDriverLog_Version = "IVRDriverLog_001";

class IVRServerDriverHost {
  public:
    virtual bool PollNextEvent(VREvent_t* pEvent, uint32_t uncbVREvent) = 0;
};
static const char* const IVRServerDriverHost_Version = "IVRServerDriverHost_006";

// Korvel only requires these two to exist in the runtime.
class IVRDriverManager {};
static const char* const IVRDriverManager_Version = "IVRDriverManager_001";

class IVRResources {};
static const char* const IVRResources_Version = "IVRResources_001";

// The module's driver context and the interfaces fetched from it. Like the SDK's helpers these
// are not synchronised: the context is set in Init, before the driver starts any thread.
inline IVRDriverContext*& VRDriverContext() {
    // As a static inside an inline function, this is a single object shared by every translation
    // unit. Returning a reference lets callers assign the context through the call.
    static IVRDriverContext* context = nullptr;
    return context;
}

// Each member starts null and is filled on the first successful lookup; a null member means the
// interface has not been fetched yet or its lookup failed.
struct DriverContextCache {
    IVRServerDriverHost* serverDriverHost = nullptr;
    IVRSettings* settings = nullptr;
    IVRProperties* properties = nullptr;
    IVRDriverLog* driverLog = nullptr;
    IVRDriverManager* driverManager = nullptr;
    IVRResources* resources = nullptr;
    IVRDriverInput* driverInput = nullptr;
};

// Same pattern as VRDriverContext: one cache shared across the module, which can be reset by
// assigning a fresh DriverContextCache.
inline DriverContextCache& DriverContextInterfaces() {
    static DriverContextCache cache;
    return cache;
}

// Returns the cached interface, fetching it by its version when none is cached yet.
template <typename Interface>
Interface* CachedDriverInterface(Interface*& slot, const char* version) {
    // With no context set, this returns the slot unchanged and makes no lookup, so before Init
    // every accessor returns null.
    if (slot == nullptr && VRDriverContext() != nullptr) {
        EVRInitError error = VRInitError_None;
        void* found = VRDriverContext()->GetGenericInterface(version, &error);
        // A failed lookup leaves the slot null, even if a pointer came back, so the next call asks
        // the runtime again instead of caching the failure.
        if (error == VRInitError_None) {
            slot = static_cast<Interface*>(found);
        }
    }
    return slot;
}

inline IVRServerDriverHost* VRServerDriverHost() {
    return CachedDriverInterface(DriverContextInterfaces().serverDriverHost,
                                 IVRServerDriverHost_Version);
}
inline IVRSettings* VRSettings() {
    return CachedDriverInterface(DriverContextInterfaces().settings, IVRSettings_Version);
}
inline IVRProperties* VRProperties() {
    return CachedDriverInterface(DriverContextInterfaces().properties, IVRProperties_Version);
}
inline IVRDriverLog* VRDriverLog() {
    return CachedDriverInterface(DriverContextInterfaces().driverLog, IVRDriverLog_Version);
}
inline IVRDriverManager* VRDriverManager() {
    return CachedDriverInterface(DriverContextInterfaces().driverManager, IVRDriverManager_Version);
}
inline IVRResources* VRResources() {
    return CachedDriverInterface(DriverContextInterfaces().resources, IVRResources_Version);
}
inline IVRDriverInput* VRDriverInput() {
    return CachedDriverInterface(DriverContextInterfaces().driverInput, IVRDriverInput_Version);
}

// Clearing the cache together with the context keeps interface pointers from the old context from
// surviving into a later Init.
inline void CleanupDriverContext() {
    VRDriverContext() = nullptr;
    DriverContextInterfaces() = DriverContextCache{};
}

// Stores the context and fetches every interface the driver needs up front; the driver input
// interface is fetched on first use.
inline EVRInitError InitServerDriverContext(IVRDriverContext* pContext) {
    VRDriverContext() = pContext;
    // The cache is emptied before any lookup so that each interface is fetched from the new
    // context, not taken from an earlier one.
    DriverContextInterfaces() = DriverContextCache{};
    // The && chain stops at the first interface that cannot be found, so later interfaces are not
    // fetched. Those found before it stay cached. For example, if VRProperties fails, the host and
    // settings pointers are set and the other four stay null.
    const bool complete = VRServerDriverHost() != nullptr && VRSettings() != nullptr &&
                          VRProperties() != nullptr && VRDriverLog() != nullptr &&
                          VRDriverManager() != nullptr && VRResources() != nullptr;
    // A missing interface fails initialisation with InterfaceNotFound. The context stays stored,
    // so the accessors can still retry their lookups afterwards.
    return complete ? VRInitError_None : VRInitError_Init_InterfaceNotFound;
}

}  // namespace vr

#endif  // KORVEL_USE_OPENVR_SDK
