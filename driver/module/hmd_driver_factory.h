// The driver module's entry point, through which the VR runtime obtains the device provider.
#pragma once

#if defined(_WIN32)
#define KORVEL_DRIVER_EXPORT __declspec(dllexport)
#else
#define KORVEL_DRIVER_EXPORT __attribute__((visibility("default")))
#endif

// For "IServerTrackedDeviceProvider_004", the process's one device provider (an
// vr::IServerTrackedDeviceProvider*), the same on every call. For any other name null, with
// VRInitError_Init_InterfaceNotFound (105) stored in *returnCode when returnCode is not null.
extern "C" KORVEL_DRIVER_EXPORT void* HmdDriverFactory(const char* interfaceName, int* returnCode);
