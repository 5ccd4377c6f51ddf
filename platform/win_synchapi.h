// Events and waits (CreateEventA, SetEvent, WaitForSingleObject) and CloseHandle.
#pragma once

#include <cstddef>

#include "platform/win_base.h"

#if defined(_WIN32)
#include <synchapi.h>
#else

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000;
inline constexpr DWORD WAIT_TIMEOUT = 0x00000102;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD INFINITE = 0xFFFFFFFF;

// Attributes and names are not supported (null only). Handles are never reused, so a call on
// a closed handle fails with ERROR_INVALID_HANDLE instead of reaching another object. A
// simulation's call observer can make CreateEventA fail (null, ERROR_NOT_ENOUGH_MEMORY).
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCSTR name);
BOOL SetEvent(HANDLE event);
// An auto-reset event is reset by the wait that it releases.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL CloseHandle(HANDLE handle);

namespace korvel::platform {

// Inspection for tests: how many handles are open in the process.
std::size_t openHandleCount();

}  // namespace korvel::platform

#endif  // _WIN32
