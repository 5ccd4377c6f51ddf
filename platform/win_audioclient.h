// Shared-mode audio streams (IAudioClient, IAudioCaptureClient, the AUDCLNT_ codes and flags,
// REFERENCE_TIME). Off Windows the streams belong to a simulated endpoint set.
#pragma once

#include "platform/win_base.h"
#include "platform/win_mmreg.h"
#include "platform/win_unknwn.h"

#if defined(_WIN32)
#include <audioclient.h>
#else

// 100-nanosecond units: 10000000 is one second.
using REFERENCE_TIME = LONGLONG;
using LPCGUID = const GUID*;

// The share mode that Initialize takes as its first argument.
enum AUDCLNT_SHAREMODE {
    AUDCLNT_SHAREMODE_SHARED = 0,
    AUDCLNT_SHAREMODE_EXCLUSIVE = 1,
};

// The two flags belong to different arguments: AUDCLNT_STREAMFLAGS_EVENTCALLBACK goes into
// Initialize's streamFlags, and AUDCLNT_BUFFERFLAGS_SILENT comes back in GetBuffer's flags.
inline constexpr DWORD AUDCLNT_STREAMFLAGS_EVENTCALLBACK = 0x00040000;
inline constexpr DWORD AUDCLNT_BUFFERFLAGS_SILENT = 0x2;

// The literals are unsigned because their high bit is set; cast to the 32-bit HRESULT they become
// negative, so FAILED sees them. AUDCLNT_S_BUFFER_EMPTY has that bit clear, so a caller must
// compare against it explicitly.
inline constexpr HRESULT AUDCLNT_E_NOT_INITIALIZED = static_cast<HRESULT>(0x88890001u);
inline constexpr HRESULT AUDCLNT_E_ALREADY_INITIALIZED = static_cast<HRESULT>(0x88890002u);
inline constexpr HRESULT AUDCLNT_E_DEVICE_INVALIDATED = static_cast<HRESULT>(0x88890004u);
inline constexpr HRESULT AUDCLNT_E_NOT_STOPPED = static_cast<HRESULT>(0x88890005u);
inline constexpr HRESULT AUDCLNT_E_OUT_OF_ORDER = static_cast<HRESULT>(0x88890007u);
inline constexpr HRESULT AUDCLNT_E_UNSUPPORTED_FORMAT = static_cast<HRESULT>(0x88890008u);
// A success code: GetBuffer found no packet waiting.
inline constexpr HRESULT AUDCLNT_S_BUFFER_EMPTY = static_cast<HRESULT>(0x08890001u);

// Passed as the riid of GetService or QueryInterface; GUID equality compares all four fields.
inline constexpr IID IID_IAudioClient = {
    0x1CB9AD4C, 0xDBFA, 0x4C32, {0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2}};
inline constexpr IID IID_IAudioCaptureClient = {
    0xC8ADBD64, 0xE71E, 0x48A0, {0xA4, 0xDE, 0x18, 0x5C, 0x39, 0x5C, 0xD3, 0x17}};

// Initialize comes once, before Start, Stop, SetEventHandle or GetService. The not-initialized and
// already-initialized codes above report calls out of that order.
struct IAudioClient : IUnknown {
    // Both durations are REFERENCE_TIME, so a 10 ms buffer is 100000 units.
    virtual HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags,
                                                 REFERENCE_TIME bufferDuration,
                                                 REFERENCE_TIME periodicity,
                                                 const WAVEFORMATEX* format,
                                                 LPCGUID audioSessionGuid) = 0;
    // The format is task memory, freed by the caller with CoTaskMemFree.
    virtual HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** deviceFormat) = 0;
    virtual HRESULT STDMETHODCALLTYPE Start() = 0;
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    // With AUDCLNT_STREAMFLAGS_EVENTCALLBACK, the stream signals this event each time captured
    // data is ready.
    virtual HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE eventHandle) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void** service) = 0;
};

// GetBuffer and ReleaseBuffer come in pairs; an empty queue answers AUDCLNT_S_BUFFER_EMPTY, and
// GetNextPacketSize then gives 0.
struct IAudioCaptureClient : IUnknown {
    // The bytes at data are framesToRead times the format's nBlockAlign: 480 mono float frames are
    // 1920 bytes.
    virtual HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* framesToRead, DWORD* flags,
                                                UINT64* devicePosition, UINT64* qpcPosition) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 framesRead) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* framesInNextPacket) = 0;
};

#endif  // _WIN32
