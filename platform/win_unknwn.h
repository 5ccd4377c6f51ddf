// The root COM interface (IUnknown) that every Core Audio interface derives from.
#pragma once

#include "platform/win_base.h"

#if defined(_WIN32)
#include <unknwn.h>
#else

// Windows' COM calling convention; the only one there is elsewhere.
#define STDMETHODCALLTYPE

inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
using LPUNKNOWN = IUnknown*;

#endif  // _WIN32
