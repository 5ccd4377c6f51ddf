// Environment variables (GetEnvironmentVariableW).
#pragma once

#include "platform/win_base.h"

#if !defined(_WIN32)

// Returns the value's length without the terminator when it fits into size characters, the
// size needed including the terminator when it does not, and 0 when the variable is not set
// (last error ERROR_ENVVAR_NOT_FOUND).
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);

#endif  // !_WIN32
