#include "platform/win_combaseapi.h"

#if !defined(_WIN32)

#include <cstdlib>

LPVOID CoTaskMemAlloc(SIZE_T size) {
    return std::malloc(size == 0 ? 1 : size);
}

void CoTaskMemFree(LPVOID block) {
    std::free(block);
}

#endif  // !_WIN32
