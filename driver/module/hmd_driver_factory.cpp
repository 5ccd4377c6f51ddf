#include "driver/module/hmd_driver_factory.h"

#include <openvr_driver.h>

#include <cstring>

#include "driver/runtime/device_provider.h"

extern "C" KORVEL_DRIVER_EXPORT void* HmdDriverFactory(const char* interfaceName, int* returnCode) {
    if (interfaceName != nullptr &&
        std::strcmp(interfaceName, vr::IServerTrackedDeviceProvider_Version) == 0) {
        // Made on the first request and destroyed when the module is unloaded; its destructor
        // cleans up a driver that the runtime left running.
        static korvel::driver::DeviceProvider provider;
        return static_cast<vr::IServerTrackedDeviceProvider*>(&provider);
    }
    if (returnCode != nullptr) {
        *returnCode = vr::VRInitError_Init_InterfaceNotFound;
    }
    return nullptr;
}
