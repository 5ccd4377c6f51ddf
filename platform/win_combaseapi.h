// COM task memory (CoTaskMemAlloc, CoTaskMemFree).
#pragma once

#include "platform/win_base.h"

#if defined(_WIN32)
#include <combaseapi.h>
#else

LPVOID CoTaskMemAlloc(SIZE_T size);
void CoTaskMemFree(LPVOID block);

#endif  // _WIN32
