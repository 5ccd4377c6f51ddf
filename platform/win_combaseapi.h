// COM apartments, object creation and task memory (CoInitializeEx, CoUninitialize,
// CoCreateInstance, CoTaskMemAlloc, CoTaskMemFree).
#pragma once

#include <cstddef>

#include "platform/win_base.h"
#include "platform/win_unknwn.h"

#if defined(_WIN32)
#include <combaseapi.h>
#else

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD CLSCTX_ALL = 0x17;

inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);

// Apartments are kept per thread. The first entry gives S_OK, each further entry of the same
// kind S_FALSE, and every successful entry owes one CoUninitialize; a thread already in the
// other kind gets RPC_E_CHANGED_MODE and owes nothing.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
void CoUninitialize();

// Makes an object of a class that a simulation registered (platform/posix/simulation_hooks.h),
// such as the simulated endpoint set's CLSID_MMDeviceEnumerator; any other class answers
// REGDB_E_CLASSNOTREG. The caller's thread must be in an apartment (CO_E_NOTINITIALIZED otherwise).
HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD classContext, REFIID iid,
                         LPVOID* object);

LPVOID CoTaskMemAlloc(SIZE_T size);
void CoTaskMemFree(LPVOID block);

namespace korvel::platform {

// Inspection for tests: how many CoUninitialize calls the calling thread still owes.
std::size_t comApartmentEntries();

}  // namespace korvel::platform

#endif  // _WIN32
