// The COM object that the system tells about endpoint changes; it passes the id of a removed,
// disabled or unplugged endpoint to its callback.
#pragma once

#include <atomic>

#include "audio/audio_capture.h"
#include "platform/win_base.h"
#include "platform/win_mmdeviceapi.h"

namespace korvel::audio {

// Starts with one reference and deletes itself when the last is released. Its notifications
// run on the system's notification thread.
class DeviceNotificationClient final : public IMMNotificationClient {
  public:
    explicit DeviceNotificationClient(DeviceLostCallback callback);
    DeviceNotificationClient(const DeviceNotificationClient&) = delete;
    DeviceNotificationClient& operator=(const DeviceNotificationClient&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // Only DEVICE_STATE_DISABLED and DEVICE_STATE_UNPLUGGED, compared as whole values, count.
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState) override;
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR deviceId) override;
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR deviceId) override;
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role,
                                                     LPCWSTR defaultDeviceId) override;
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR deviceId,
                                                     const PROPERTYKEY key) override;

  private:
    ~DeviceNotificationClient() = default;  // reached only through Release
    void reportLost(LPCWSTR deviceId);

    std::atomic<LONG> refCount_{1};
    DeviceLostCallback callback_;
};

}  // namespace korvel::audio
