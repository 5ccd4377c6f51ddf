/*
 * Implements a COM notification sink by hand. QueryInterface hands out the single
 * IMMNotificationClient interface, for IUnknown requests too, and an atomic count governs the
 * object's lifetime. Of the five notifications, only a removal or a change to the disabled or
 * unplugged state reaches reportLost, which passes the id to the stored callback as a wstring. The
 * other notifications return S_OK and do nothing.
 */
#include "audio/device_notification_client.h"

#include <string>
#include <utility>

namespace korvel::audio {

DeviceNotificationClient::DeviceNotificationClient(DeviceLostCallback callback)
    : callback_(std::move(callback)) {}

HRESULT STDMETHODCALLTYPE DeviceNotificationClient::QueryInterface(REFIID riid, void** ppvObject) {
    if (ppvObject == nullptr) {
        return E_POINTER;
    }
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IMMNotificationClient)) {
        *ppvObject = static_cast<IMMNotificationClient*>(this);
        // Every successful query adds a reference that the caller must release, as COM requires.
        AddRef();
        return S_OK;
    }
    *ppvObject = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE DeviceNotificationClient::AddRef() {
    // fetch_add returns the old value, so one is added to report the new count.
    return static_cast<ULONG>(refCount_.fetch_add(1) + 1);
}

ULONG STDMETHODCALLTYPE DeviceNotificationClient::Release() {
    // The count is taken from the atomic result and not reread, because after delete only this
    // local may be used.
    const LONG left = refCount_.fetch_sub(1) - 1;
    if (left == 0) {
        // The private destructor leaves this as the only way the object is destroyed.
        delete this;
    }
    return static_cast<ULONG>(left);
}

HRESULT STDMETHODCALLTYPE DeviceNotificationClient::OnDeviceStateChanged(LPCWSTR deviceId,
                                                                         DWORD newState) {
    // Any other state, NOTPRESENT included, is not treated as a loss.
    if (newState == DEVICE_STATE_DISABLED || newState == DEVICE_STATE_UNPLUGGED) {
        reportLost(deviceId);
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE DeviceNotificationClient::OnDeviceAdded(LPCWSTR) {
    return S_OK;
}

HRESULT STDMETHODCALLTYPE DeviceNotificationClient::OnDeviceRemoved(LPCWSTR deviceId) {
    reportLost(deviceId);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE DeviceNotificationClient::OnDefaultDeviceChanged(EDataFlow, ERole,
                                                                           LPCWSTR) {
    return S_OK;
}

HRESULT STDMETHODCALLTYPE DeviceNotificationClient::OnPropertyValueChanged(LPCWSTR,
                                                                           const PROPERTYKEY) {
    return S_OK;
}

void DeviceNotificationClient::reportLost(LPCWSTR deviceId) {
    // Without a callback there is no one to tell, and a null id could not be turned into a
    // wstring.
    if (!callback_ || deviceId == nullptr) {
        return;
    }
    // An exception must not unwind into the system's notification thread; the only one the
    // callback can raise is an allocation failure, after which nothing useful can be done.
    try {
        callback_(std::wstring(deviceId));
    } catch (...) {
    }
}

}  // namespace korvel::audio
