// Property stores and their values (IPropertyStore, PROPVARIANT, PropVariantInit,
// PropVariantClear, PROPERTYKEY, PKEY_Device_FriendlyName).
#pragma once

#include "platform/win_base.h"
#include "platform/win_unknwn.h"

#if defined(_WIN32)
#include <functiondiscoverykeys_devpkey.h>
#include <propsys.h>
#else

using VARTYPE = unsigned short;

inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_UI4 = 19;
inline constexpr VARTYPE VT_LPWSTR = 31;

inline constexpr DWORD STGM_READ = 0x00000000;

// Only the members the system reads; a VT_LPWSTR text is task memory owned by the variant.
struct PROPVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        ULONG ulVal;
        LPWSTR pwszVal;
        LONGLONG padding_;
    };
};

inline void PropVariantInit(PROPVARIANT* value) {
    *value = PROPVARIANT{};
}

// Frees what the variant owns and leaves it VT_EMPTY.
HRESULT PropVariantClear(PROPVARIANT* value);

struct PROPERTYKEY {
    GUID fmtid;
    DWORD pid;
};
using REFPROPERTYKEY = const PROPERTYKEY&;

inline bool operator==(const PROPERTYKEY& a, const PROPERTYKEY& b) {
    return a.fmtid == b.fmtid && a.pid == b.pid;
}

inline constexpr PROPERTYKEY PKEY_Device_FriendlyName = {
    {0xA45C254E, 0xDF1C, 0x4EFD, {0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0}}, 14};

inline constexpr IID IID_IPropertyStore = {
    0x886D8EEB, 0x8CF2, 0x4446, {0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99}};

struct IPropertyStore : IUnknown {
    // A key the store does not hold gives S_OK with a VT_EMPTY value.
    virtual HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* pv) = 0;
};

#endif  // _WIN32
