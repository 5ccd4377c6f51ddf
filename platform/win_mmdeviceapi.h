// Audio endpoint enumeration and notifications (IMMDeviceEnumerator, IMMDeviceCollection,
// IMMDevice, IMMNotificationClient). Off Windows the endpoints are those of a simulation, such
// as platform/simulated_audio/simulated_audio_endpoints.h, that registered the enumerator class.
#pragma once

#include "platform/win_base.h"
#include "platform/win_propsys.h"
#include "platform/win_unknwn.h"

#if defined(_WIN32)
#include <mmdeviceapi.h>
#else

// Picks render or capture endpoints for EnumAudioEndpoints and GetDefaultAudioEndpoint, and is
// reported back by OnDefaultDeviceChanged.
enum EDataFlow {
    eRender = 0,
    eCapture = 1,
};

// Only the console role is declared, so defaults here can be asked for and reported only in that
// role.
enum ERole {
    eConsole = 0,
};

// The states are separate bits so a stateMask can combine them: DEVICE_STATE_ACTIVE |
// DEVICE_STATE_UNPLUGGED is 0x9 and lists active and unplugged endpoints. OnDeviceStateChanged
// reports newState in these same values.
inline constexpr DWORD DEVICE_STATE_ACTIVE = 0x1;
inline constexpr DWORD DEVICE_STATE_DISABLED = 0x2;
inline constexpr DWORD DEVICE_STATE_NOTPRESENT = 0x4;
inline constexpr DWORD DEVICE_STATE_UNPLUGGED = 0x8;

// This is the one class CoCreateInstance creates off Windows; the iid given there picks which
// interface of the object comes back.
inline constexpr CLSID CLSID_MMDeviceEnumerator = {
    0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
inline constexpr IID IID_IMMDeviceEnumerator = {
    0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
inline constexpr IID IID_IMMDeviceCollection = {
    0x0BD7A1BE, 0x7A1A, 0x44DB, {0x83, 0x97, 0xCC, 0x53, 0x92, 0x38, 0x7B, 0x5E}};
inline constexpr IID IID_IMMDevice = {
    0xD666063F, 0x1587, 0x4E43, {0x81, 0xF1, 0xB9, 0x48, 0xE8, 0x07, 0x36, 0x3F}};
inline constexpr IID IID_IMMNotificationClient = {
    0x7991EEC9, 0x7E89, 0x4D85, {0x83, 0x90, 0x6C, 0x70, 0x3C, 0xEC, 0x60, 0xC0}};

// Activate with IID_IAudioClient gives a stream on this endpoint. OpenPropertyStore with STGM_READ
// gives a store whose PKEY_Device_FriendlyName value is the endpoint's display name.
struct IMMDevice : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD classContext,
                                               PROPVARIANT* activationParams,
                                               void** interfacePointer) = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD storageAccess,
                                                        IPropertyStore** properties) = 0;
    // The id is task memory, freed by the caller with CoTaskMemFree.
    virtual HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) = 0;
};

// Item takes indices from 0 to count minus 1 and returns a referenced device that the caller
// releases.
struct IMMDeviceCollection : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetCount(UINT* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) = 0;
};

// Called on a thread of the audio service between registration and unregistration.
struct IMMNotificationClient : IUnknown {
    // The id strings are lent for the call only, so a client that keeps one must copy it before
    // returning.
    virtual HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR deviceId, DWORD newState) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR deviceId) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR deviceId) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role,
                                                             LPCWSTR defaultDeviceId) = 0;
    virtual HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR deviceId,
                                                             const PROPERTYKEY key) = 0;
};

// A registered client must outlive its registration: unregister before releasing it, so no
// notification reaches a freed object.
struct IMMDeviceEnumerator : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD stateMask,
                                                         IMMDeviceCollection** devices) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role,
                                                              IMMDevice** endpoint) = 0;
    // Takes an id as GetId returned it, so an endpoint chosen earlier can be found again; an id
    // that names no endpoint fails.
    virtual HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** device) = 0;
    virtual HRESULT STDMETHODCALLTYPE
    RegisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;
    // Returns only once no notification to the client is under way any more.
    virtual HRESULT STDMETHODCALLTYPE
    UnregisterEndpointNotificationCallback(IMMNotificationClient* client) = 0;
};

#endif  // _WIN32
