// The device provider's frame loop: the runtime's events, the click component of the headset's
// system button, and the presses and releases that the queued taps become.
#include <iterator>

#include "driver/control_api/tap_command_queue.h"
#include "driver/log/driver_log.h"
#include "driver/runtime/device_provider.h"

namespace korvel::driver {

namespace {

using std::chrono::milliseconds;

constexpr const char* kClickPath = "/input/system/click";
constexpr milliseconds kPressLength{150};
constexpr milliseconds kMaxHold{5000};

constexpr const char* kInputErrorNames[] = {
    "None",
    "NameNotFound",
    "WrongType",
    "InvalidHandle",
    "InvalidParam",
    "NoSteam",
    "MaxCapacityReached",
    "IPCError",
    "NoActiveActionSet",
    "InvalidDevice",
    "InvalidSkeleton",
    "InvalidBoneCount",
    "InvalidCompressedData",
    "NoData",
    "BufferTooSmall",
    "MismatchedActionManifest",
    "MissingSkeletonData",
    "InvalidBoneIndex",
    "InvalidPriority",
    "PermissionDenied",
    "InvalidRenderModel",
};

}  // namespace

const char* VRInputErrorName(int error) {
    if (error < 0 || error >= static_cast<int>(std::size(kInputErrorNames))) {
        return "Unknown";
    }
    return kInputErrorNames[error];
}

// The runtime calls this only between a successful Init and Cleanup. Outside them there may be
// neither a driver context (which the SDK's accessors would dereference unchecked) nor a tap
// queue, so nothing is done.
void DeviceProvider::RunFrame() {
    if (!initialized_.load()) {
        return;
    }
    if (!runFrameLogged_) {
        driverLog("Korvel driver v%s built %s %s - RunFrame starting\n", kDriverVersion, __DATE__,
                  __TIME__);
        runFrameLogged_ = true;
    }
    pollEvents();
    if (clickHandleState_ != ClickHandleState::Created) {
        createClickComponent();
    }
    takeTaps();
    // After the taps, so that a press is never released on the frame that made it.
    if (pendingUpAt_ && now_() >= *pendingUpAt_) {
        setClickButton(false);
        pendingUpAt_.reset();
    }
    if (buttonHeld_ && now_() - lastDownAt_ > kMaxHold) {
        driverLog("Korvel: max-hold watchdog fired (no UP received in %lldms)\n",
                  static_cast<long long>(kMaxHold.count()));
        setClickButton(false);
        pendingUpAt_.reset();
    }
}

void DeviceProvider::pollEvents() {
    vr::VREvent_t event{};
    while (vr::VRServerDriverHost()->PollNextEvent(&event, sizeof(event))) {
        if (event.eventType == vr::VREvent_TrackedDeviceDeactivated &&
            event.trackedDeviceIndex == vr::k_unTrackedDeviceIndex_Hmd) {
            invalidateClickHandle();
            pendingUpAt_.reset();
            driverLog("Korvel: HMD deactivated, handle invalidated\n");
        }
    }
}

// Retried on every frame until it succeeds.
void DeviceProvider::createClickComponent() {
    const vr::PropertyContainerHandle_t container =
        vr::VRProperties()->TrackedDeviceToPropertyContainer(vr::k_unTrackedDeviceIndex_Hmd);
    if (container == vr::k_ulInvalidPropertyContainer) {
        if (!awaitingContainerLogged_) {
            driverLog("Korvel: awaiting HMD container\n");
            awaitingContainerLogged_ = true;
        }
        return;
    }
    const vr::EVRInputError error =
        vr::VRDriverInput()->CreateBooleanComponent(container, kClickPath, &clickHandle_);
    if (error != vr::VRInputError_None) {
        driverLog("Korvel: CreateBooleanComponent failed: %s (%d)\n",
                  VRInputErrorName(static_cast<int>(error)), static_cast<int>(error));
        clickHandle_ = 0;
        return;
    }
    driverLog("Korvel: /input/system/click created (handle=%llu)\n",
              static_cast<unsigned long long>(clickHandle_));
    clickHandleState_ = ClickHandleState::Created;
    awaitingContainerLogged_ = false;
}

// Taps closer together than the press length make one long press: each re-arms the release.
void DeviceProvider::takeTaps() {
    while (tapQueue_->tryPop()) {
        if (clickHandleState_ != ClickHandleState::Created) {
            driverLog("Korvel: dropped tap command (handle invalid)\n");
            continue;
        }
        lastDownAt_ = now_();
        setClickButton(true);
        pendingUpAt_ = lastDownAt_ + kPressLength;
    }
}

// Sends only a change, and only through a usable handle.
void DeviceProvider::setClickButton(bool down) {
    if (clickHandleState_ != ClickHandleState::Created || down == lastSentValue_) {
        return;
    }
    const char* direction = down ? "down" : "up";
    const vr::EVRInputError error =
        vr::VRDriverInput()->UpdateBooleanComponent(clickHandle_, down, 0.0);
    if (error != vr::VRInputError_None) {
        driverLog("Korvel: UpdateBooleanComponent(%s) failed: %s (%d)\n", direction,
                  VRInputErrorName(static_cast<int>(error)), static_cast<int>(error));
        invalidateClickHandle();
        return;
    }
    driverLog("Korvel: UpdateBooleanComponent(%s) OK (handle=%llu)\n", direction,
              static_cast<unsigned long long>(clickHandle_));
    lastSentValue_ = down;
    buttonHeld_ = down;
}

void DeviceProvider::invalidateClickHandle() {
    clickHandle_ = 0;
    clickHandleState_ = ClickHandleState::Invalidated;
    buttonHeld_ = false;
    lastSentValue_ = false;
}

}  // namespace korvel::driver
